# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# . bench/process_group.sh (from a probe beside it)
# What the probes share: starting a program in a process group of its own
# and ending that group, one group at a time, whose id is in group.  A probe
# calls stop_group on its exit as well, so that it ends every process it
# started.

# shellcheck source=tests/common/signals.sh
. "${BASH_SOURCE[0]%/*}/../tests/common/signals.sh"

group=

# start_group COMMAND [ARG...]: starts COMMAND as a new session, its
# standard streams away from the terminal, and sets group.  Not
# job-controlled here, setsid execs in place, so $! is the session's and
# the group's id.
start_group() {
    setsid "$@" </dev/null >/dev/null 2>&1 &
    group=$!
}

# stop_group: kills the group that start_group started, if any, collects its
# first process and clears group.
stop_group() {
    if [[ -n $group ]]; then
        signal_group KILL "$group" 2>/dev/null || true
        wait "$group" 2>/dev/null || true
        group=
    fi
}
