# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# . tests/common/proc_state.sh (by its path from the sourcing script's own
# directory)
# A process's state and the other fields of its /proc/PID/stat, for the
# shell tests and probes, as proc_state.h reads them for the C++ tests.
# Read with bash's builtins alone: no process is started for a reading, so
# that a probe that reads often takes next to nothing from what it measures,
# and a root without procps serves.

# stat_fields PID: sets fields to the fields of PID's stat from the third
# (the state) on, past the command's name, which may hold spaces; fails when
# PID is gone.  So fields[0] is the state, fields[2] the process group,
# fields[11] and fields[12] the user and system time in clock ticks.
stat_fields() {
    local stat=
    { IFS= read -r -d '' stat <"/proc/$1/stat"; } 2>/dev/null || :
    [[ -n $stat ]] || return 1
    # shellcheck disable=SC2034 # for the caller
    read -ra fields <<<"${stat##*) }"
}

# proc_state PID: PID's state (field 3 of its stat); fails when PID is gone.
proc_state() {
    stat_fields "$1" || return 1
    echo "${fields[0]}"
}
