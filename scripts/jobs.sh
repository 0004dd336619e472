# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# . scripts/jobs.sh (from the top of the work tree)
# Jobs run side by side, for .ci/run and platforms/ci: each in the
# background in a process group of its own, its output kept and shown once
# it is awaited.  The script that sources this file ends every job it has
# not awaited with end_jobs (from its EXIT trap), group and all.

declare -A job log

# A signal that ends the script runs its EXIT trap, which bash skips
# otherwise: the jobs, in groups of their own, would not hear of it.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# stage TITLE: a stage's heading, with the time since the script started.
stage() { printf '== %s (at %dm%02ds)\n' "$1" $((SECONDS / 60)) $((SECONDS % 60)); }

# begin NAME COMMAND...: starts COMMAND (a program or a function of the
# script) in the background, without standard input, its output kept.  Job
# control is on for that moment only: it puts the job alone in a group.
begin() {
    log[$1]=$(mktemp)
    set -m
    "${@:2}" </dev/null >"${log[$1]}" 2>&1 &
    job[$1]=$!
    set +m
}

# await NAME: waits for the job NAME, shows its output, and exits if it
# failed.  The job is forgotten: once reaped, its group's id may be another's.
await() {
    local status=0
    wait "${job[$1]}" || status=$?
    cat "${log[$1]}"
    rm -f "${log[$1]}"
    unset "job[$1]" "log[$1]"
    if ((status != 0)); then
        echo "$(basename "$0"): $1 failed (status $status)" >&2
        exit 1
    fi
}

# end_jobs: ends the group of every job not awaited (unreaped, its id is
# still its own) and removes the logs.
end_jobs() {
    local name
    for name in "${!job[@]}"; do
        kill -- -"${job[$name]}" 2>/dev/null || true
        rm -f "${log[$name]}"
    done
}

# split_at_dashes WORD... -- ARG...: sets command to the WORDs and each_arg
# to the ARGs, for in_turn and side_by_side.
split_at_dashes() {
    command=()
    while (($# > 0)) && [[ $1 != -- ]]; do
        command+=("$1")
        shift
    done
    each_arg=("${@:2}")
}

# in_turn COMMAND... -- ARG...: runs COMMAND with each ARG in turn, and stops
# at the first that fails.
in_turn() {
    local command each_arg arg
    split_at_dashes "$@"
    for arg in "${each_arg[@]}"; do "${command[@]}" "$arg" || return; done
}

# side_by_side COMMAND... -- ARG...: runs COMMAND with each ARG, all at
# once, and fails if any of them did.
side_by_side() {
    local command each_arg arg pids=() failed=0
    split_at_dashes "$@"
    for arg in "${each_arg[@]}"; do
        "${command[@]}" "$arg" &
        pids+=($!)
    done
    for arg in "${pids[@]}"; do wait "$arg" || failed=1; done
    return "$failed"
}
