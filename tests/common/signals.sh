# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# . tests/common/signals.sh
# The one way the shell tests and probes send a signal to an id they got
# from $!, a file or /proc: an id that is not a number of 2 or more is
# refused, since kill reads 0 as its own group, -1 as every process it may
# signal (as root, all of them) and 1 as init, and an empty id would shift
# the arguments.

# signal_process SIG PID: sends SIG (a name, or 0) to the process PID;
# fails, sending nothing, for a PID below 2.
signal_process() {
    if [[ ! $2 =~ ^[0-9]+$ ]] || (($2 < 2)); then
        echo "signal_process: refused to signal process '$2'" >&2
        return 2
    fi
    kill -s "$1" -- "$2"
}

# signal_group SIG GROUP: sends SIG to every process of process group GROUP;
# fails, sending nothing, for a GROUP below 2.
signal_group() {
    if [[ ! $2 =~ ^[0-9]+$ ]] || (($2 < 2)); then
        echo "signal_group: refused to signal group '$2'" >&2
        return 2
    fi
    kill -s "$1" -- "-$2"
}
