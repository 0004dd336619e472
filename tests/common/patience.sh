# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# . tests/common/patience.sh (by its path from the sourcing script's own
# directory)
# The one wait with a deadline that the shell tests and probes make, as
# patience.h's wait_for is the C++ tests' one, and the clock it reads.
# slowdown, where the caller sets it, is the whole factor by which the
# limits stretch for a slower machine (tests/containers.sh sets it from
# MYTOOLS_TEST_SLOWDOWN); unset, they are as given.

# shellcheck source=scripts/fail.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/fail.sh"

# now_ms [VAR]: the time in milliseconds since the epoch, printed, or set in
# VAR.  Read from bash's EPOCHREALTIME (whose separator is the locale's):
# set in VAR, it starts no process, for a wait that looks often.
now_ms() {
    local now_ms_time=$EPOCHREALTIME
    local ms=$((${now_ms_time%[.,]*} * 1000 + 10#${now_ms_time#*[.,]} / 1000))
    if (($# > 0)); then printf -v "$1" %d "$ms"; else echo "$ms"; fi
}

# wait_for [-s SINCE_MS] [-e SECONDS] [-q] LIMIT_MS WHAT COMMAND [ARG...]:
# runs COMMAND in this shell (so that it may set variables) every SECONDS
# (default 0.05) until it succeeds.  LIMIT_MS after SINCE_MS (default now),
# stretched by slowdown, it gives up: it fails (scripts/fail.sh's fail),
# naming the milliseconds waited, WHAT it waited for and wait_detail, which
# COMMAND may set to what it saw last; with -q it returns 1 instead, for a
# caller that says more itself.  COMMAND may fail the script itself (when
# what it waits on has ended, say).
wait_for() {
    local since every=0.05 quiet='' opt OPTIND=1 now
    now_ms since
    while getopts s:e:q opt; do
        case $opt in
        s) since=$OPTARG ;;
        e) every=$OPTARG ;;
        q) quiet=1 ;;
        *) fail "wait_for: no option $opt" ;;
        esac
    done
    shift $((OPTIND - 1))
    local deadline=$((since + $1 * ${slowdown:-1})) what=$2
    shift 2
    wait_detail=
    until "$@"; do
        now_ms now
        if ((now >= deadline)); then
            [[ -z $quiet ]] || return 1
            fail "gave up after $((now - since)) ms waiting for $what${wait_detail:+: $wait_detail}"
        fi
        sleep "$every"
    done
}
