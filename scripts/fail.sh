# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=sh
# . scripts/fail.sh (by its path from the sourcing script's own directory, so
# that it is found from any working directory: under CTest, in a root or a
# machine)
# The one way the project's scripts give up: a line on standard error, then
# exit status 1.  Plain sh, for the /bin/sh scripts as well as bash's.

# fail MESSAGE...: writes MESSAGE on standard error, after "NAME: " where
# the caller has set fail_name to NAME (the script's name, say), and exits
# with status 1.
fail() {
    echo "${fail_name:+$fail_name: }$*" >&2
    exit 1
}
