# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# . tests/containers/lib.sh (from the top of the work tree, by tests/containers.sh)
# The helpers of the container rows: finding the pair and its end in /proc,
# the checks and measures, teardown, and the means to run podman, pods, a
# booted machine, a registry and the guide's command blocks.  The wait with
# a deadline (wait_for) and the reading of a process's stat (stat_fields,
# proc_state) are the shell tests' own, in tests/common/.  The caller sets row, slowdown, version, image, release, native
# and name, and traps EXIT with teardown.
# shellcheck disable=SC2034,SC2154 # the state the rows and these helpers share

# shellcheck source=scripts/fail.sh
. scripts/fail.sh
fail_name=FAILED
# shellcheck source=tests/common/patience.sh
. tests/common/patience.sh
# shellcheck source=tests/common/proc_state.sh
. tests/common/proc_state.sh
skip() {
    if [[ ${CI:-} == true ]]; then fail "$* (under CI=true a skip fails)"; fi
    echo "SKIPPED: $*" >&2
    exit 77
}
note() { echo "$row: $*"; }

# The start time of pid (field 22 of its stat), or nothing when it is gone.
started() {
    stat_fields "$1" || return 0
    echo "${fields[19]}"
}

# descendants PID: PID and every process below it, one pid a line.
descendants() {
    echo "$1"
    local child children
    children=$(cat /proc/"$1"/task/*/children 2>/dev/null) || true
    for child in $children; do descendants "$child"; done
}

# pair_of "PID..." COMM: the processes named COMM from each PID down, as
# pid:starttime.
pair_of() {
    local top pid
    for top in $1; do
        for pid in $(descendants "$top"); do
            if [[ $(cat "/proc/$pid/comm" 2>/dev/null) == "$2" ]]; then echo "$pid:$(started "$pid")"; fi
        done
    done
}

# left PAIR...: those of the pair still there (a zombie counts as ended).
left() {
    local entry state
    for entry in "$@"; do
        [[ $(started "${entry%:*}") == "${entry#*:}" ]] || continue
        state=$(proc_state "${entry%:*}") || continue
        [[ $state == Z ]] || echo "$entry"
    done
}

# pair_found "PID..." COMM SPINNING COUNT: sets pair to the processes named
# COMM from the PIDs down; succeeds when there are COUNT, and with SPINNING
# not empty, all running on a core (state R, past the half-second sleep).
pair_found() {
    local entry spinning=0
    mapfile -t pair < <(pair_of "$1" "$2")
    wait_detail=${pair[*]:-none}
    ((${#pair[@]} == $4)) || return 1
    [[ -n $3 ]] || return 0
    for entry in "${pair[@]}"; do
        if [[ $(proc_state "${entry%:*}") == R ]]; then ((++spinning)); fi
    done
    ((spinning == $4))
}
# wait_pair "PID..." COMM [SPINNING [COUNT]]: waits until COUNT (default 2)
# processes named COMM run from the PIDs down (with SPINNING, all of them
# spinning), and sets pair.
wait_pair() {
    local count=${4:-2}
    wait_for 20000 "$count processes $2 ${3:+spinning }under $1" pair_found "$1" "$2" "${3:-}" "$count"
}

# pair_ended: succeeds when no process of the pair is left.
pair_ended() {
    local still
    mapfile -t still < <(left "${pair[@]}")
    wait_detail="still running: ${still[*]}"
    ((${#still[@]} == 0))
}
# wait_gone SINCE LIMIT_MS: waits until no process of the pair is left, and
# sets took to the milliseconds since SINCE; gives up LIMIT_MS after SINCE.
wait_gone() {
    wait_for -s "$1" -e 0.01 "$2" "the end of the pair" pair_ended
    took=$(($(now_ms) - $1))
}

expect_eq() { [[ $1 == "$2" ]] || fail "$3: got '$1', expected '$2'"; }
# expect_exit PID STATUS WHAT: collects PID, a child of this shell, which must
# have ended with STATUS.
expect_exit() {
    local status=0
    wait "$1" || status=$?
    expect_eq "$status" "$2" "$3"
}
expect_le() { (($1 <= $2)) || fail "$3: $1, more than $2"; }
# expect_duration TOOK_MS ASKED_MS WHAT: a pair that ran for a time asked
# ended when that time was up and at once (within the second that every stop
# row allows), not before it: at least 0.9 times ASKED_MS (the row's clock
# starts a little after the recipe's) and at most ASKED_MS + 1000.
expect_duration() {
    ((10 * $1 >= 9 * $2 && $1 <= $2 + 1000)) ||
        fail "$3: $1, not from 0.9 times $2 to $2 + 1000"
}

# processor_ticks PID: the clock ticks the process has run on a core, all its
# threads together (utime and stime, fields 14 and 15 of its stat).
processor_ticks() {
    stat_fields "$1" || return 1
    echo $((fields[11] + fields[12]))
}

# measure SECONDS: the share of a core that each process of the pair used
# over SECONDS, in shares (one a process), and all of them together, in
# share.
measure() {
    local -a before after
    local entry start end i hz
    hz=$(getconf CLK_TCK)
    for entry in "${pair[@]}"; do before+=("$(processor_ticks "${entry%:*}")"); done
    start=$EPOCHREALTIME
    sleep "$1"
    for entry in "${pair[@]}"; do after+=("$(processor_ticks "${entry%:*}")"); done
    end=$EPOCHREALTIME
    shares=()
    for i in "${!pair[@]}"; do
        shares+=("$(awk -v t=$((after[i] - before[i])) -v hz="$hz" -v s="$start" -v e="$end" \
            'BEGIN { printf "%.3f", t / hz / (e - s) }')")
    done
    share=$(printf '%s\n' "${shares[@]}" | awk '{ s += $1 } END { printf "%.3f", s }')
}
window=3

# expect_share EXPECTED WHAT: the pair's cores in all, over the window, at
# most 1.1 times EXPECTED (a busy machine never raises a share: more is a
# limit that does not hold) and more than 0.75 times it (a limit twice too
# tight, or the pair held to half the cores it may use, gives half; a busy
# machine takes a few per cent).  The figure is in the row's output.
expect_share() {
    measure "$window"
    note "$2: $share cores in all over ${window} s (each: ${shares[*]}), asked $1"
    awk -v v="$share" -v e="$1" 'BEGIN { exit !(v > 0.75 * e && v <= 1.1 * e) }' ||
        fail "$2: the pair used $share cores in all, not more than 0.75 and at most 1.1 times $1"
}

# podman's monitors (conmon): a container's monitor outlives the container's
# removal while it runs podman's clean-up, and teardown waits for the
# monitors this row started to end (rows run one at a time); the caller sets
# monitors_before to those running before the row starts anything.
# monitors_ended: succeeds when no monitor is running that was not there
# before the row.
monitors_ended() {
    local new
    new=$(comm -13 <(echo "$monitors_before") <(pgrep -x conmon | sort || :))
    wait_detail="conmon $(tr "\n" " " <<<"$new")"
    [[ -z $new ]]
}
# monitors_gone LIMIT_MS: waits until monitors_ended, giving up after LIMIT_MS.
monitors_gone() { wait_for "$1" "podman's monitors to end after the teardown" monitors_ended; }

# Teardown, whatever the outcome.
pm=(podman)
containers=()
cleanups=()
teardown() {
    local name
    for name in "${containers[@]}"; do "${pm[@]}" rm --force --time 0 "$name" >/dev/null 2>&1 || true; done
    for name in "${cleanups[@]}"; do eval "$name" || true; done
    monitors_gone 10000
}

# run_detached ARGS...: podman run -d --name NAME --network none ARGS...;
# sets init to the container's first process as this machine sees it.
run_detached() {
    containers+=("$name")
    "${pm[@]}" run --detach --name "$name" --network none "$@" >/dev/null
    init=$("${pm[@]}" inspect --format '{{.State.Pid}}' "$name")
}
exit_code() { "${pm[@]}" inspect --format '{{.State.ExitCode}}' "$name"; }

# stopping COMMAND...: runs the command that stops the pair while the pair is
# watched, so that took is the time from the command's start to the pair's
# end, and not to the command's own end, which may tidy up for longer.
stopping() {
    local since status=0
    since=$(now_ms)
    "$@" >/dev/null &
    local stopper=$!
    wait_gone "$since" 20000
    wait "$stopper" || status=$?
    ((status == 0)) || fail "$* failed (status $status)"
}

# stop_row STATUS LIMIT_MS [PODMAN-STOP-OPTION...]: podman stop, then the
# exit status and the time the pair took to end.
stop_row() {
    stopping "${pm[@]}" stop "${@:3}" "$name"
    expect_eq "$(exit_code)" "$1" "exit status"
    note "status $1, pair ended ${took} ms after podman stop"
    expect_le "$took" "$2" "milliseconds from podman stop to the pair's end"
}

# grace_period MANIFEST: the seconds that MANIFEST's pod template gives its
# containers to end after SIGTERM (terminationGracePeriodSeconds).
grace_period() {
    /usr/bin/python3 -c 'import sys, yaml
print(yaml.safe_load(open(sys.argv[1]))["spec"]["template"]["spec"]["terminationGracePeriodSeconds"])' "$1"
}

# pod_yaml MANIFEST [KEY=VALUE...]: a Pod made of the pod template of
# MANIFEST (a DaemonSet or Job of deploy/) and named NAME, with the image
# set to IMAGE, for podman kube play (tests/containers/pod_yaml.py, which
# says what each KEY=VALUE changes).
pod_yaml() {
    /usr/bin/python3 -c 'import yaml' 2>/dev/null ||
        skip "python3-yaml is not installed (scripts/install-deps containers)"
    /usr/bin/python3 tests/containers/pod_yaml.py "$1" "$image" "$name" "${@:2}"
}

# play MANIFEST [KEY=VALUE...]: plays pod_yaml's Pod with podman kube play;
# sets pod_file, and inits to the first process of each of its containers.
play() {
    local work container
    work=$(mktemp -d)
    cleanups+=("rm -rf '$work'")
    pod_file=$work/pod.yaml
    pod_yaml "$@" >"$pod_file"
    cleanups+=("podman pod rm --force --time 0 '$name' >/dev/null 2>&1")
    # The infra image that kube play builds for its pods, unless it was here.
    if ! podman image exists localhost/podman-pause:"$(podman version --format '{{.Client.Version}}')"-0; then
        cleanups+=("podman rmi \$(podman images --quiet --filter reference=localhost/podman-pause) >/dev/null 2>&1")
    fi
    podman kube play --network none "$pod_file" >/dev/null
    inits=
    for container in $(podman pod inspect --format '{{range .Containers}}{{.Name}} {{end}}' "$name"); do
        [[ $container == *-infra ]] || inits+=" $(podman inspect --format '{{.State.Pid}}' "$container")"
    done
}

# died_with SINCE_MS CONTAINER: the exit status of CONTAINER's last end since
# SINCE_MS.
died_with() {
    podman events --stream=false --since "$(($1 / 1000 - 1))" --filter container="$2" \
        --filter event=died --format '{{.ContainerExitCode}}' | tail -n 1
}

# boot_machine: boots, with systemd-nspawn, an overlay on a Debian root of
# RELEASE with systemd and the packages in build-deb/ installed (the root,
# with what they depend on, is cached by platforms/roots.sh), in a mount
# namespace of its own; sets leader to its systemd, as this machine sees it.
boot_machine() {
    command -v systemd-nspawn >/dev/null ||
        skip "systemd-nspawn is not installed (scripts/install-deps containers)"
    local debs=(build-deb/mytools-bin_*.deb build-deb/libmytools1_*.deb) depends since
    [[ -e ${debs[0]} && -e ${debs[1]} ]] || skip "no packages in build-deb/ (scripts/package)"
    depends=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; done |
        tr ',' '\n' | sed -e 's/^ *//' -e 's/[ (].*//' | grep -v -e '^$' -e '^libmytools' | sort -u | paste -sd,)
    local root
    root=$(cached_root "$release-systemd" "$release" --include="systemd-sysv,dbus,$depends")
    machine=$(mktemp -d)
    cleanups+=("rm -rf --one-file-system '$machine'")
    mkdir "$machine/upper" "$machine/work" "$machine/root"
    cp "${debs[@]}" "$machine/"
    setsid unshare --mount --propagation private sh platforms/namespaced/boot-machine "$root" "$machine" \
        >"$machine/console.log" 2>&1 </dev/null &
    nspawn=$!
    cleanups=("stop_machine" "${cleanups[@]}")
    since=$(now_ms)
    leader=
    wait_for -s "$since" -e 0.1 60000 "the machine to boot" machine_leader
    wait_for -s "$since" -e 0.2 60000 "the machine's systemd to get ready" machine_ready
    note "machine booted ($(in_machine systemctl is-system-running))"
}
# machine_leader: sets leader to the machine's systemd once it runs; fails
# the row when systemd-nspawn has ended.
machine_leader() {
    local pid
    signal_process 0 "$nspawn" 2>/dev/null || fail "systemd-nspawn ended: $(tail -n 5 "$machine/console.log")"
    wait_detail=$(tail -n 5 "$machine/console.log")
    for pid in $(descendants "$nspawn"); do
        if [[ $(cat "/proc/$pid/comm" 2>/dev/null) == systemd ]]; then leader=$pid; fi
    done
    [[ -n $leader ]]
}
# machine_ready: succeeds when the machine's systemd is running (or degraded).
machine_ready() {
    wait_detail=$(in_machine systemctl is-system-running 2>&1)
    [[ $wait_detail =~ ^(running|degraded)$ ]]
}

# in_machine COMMAND...: runs COMMAND in the booted machine.
in_machine() { nsenter --target "$leader" --all "$@"; }

# Ends the machine: SIGKILL to its first process ends every process in its
# pid namespace, and systemd-nspawn exits once they have ended (its group is
# killed too if it has not within the limit).
stop_machine() {
    if [[ -n ${leader:-} ]]; then signal_process KILL "$leader" 2>/dev/null || true; fi
    wait_for -q 10000 "systemd-nspawn to end" nspawn_ended || true
    signal_group KILL "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
}

# nspawn_ended: succeeds when systemd-nspawn has ended (a zombie counts).
nspawn_ended() { [[ ! -e /proc/$nspawn || $(proc_state "$nspawn") == Z ]]; }

# drop_in UNIT LINE...: a drop-in of the machine's UNIT with the [Service]
# LINEs, as deploy/README.md's recipes write it.
drop_in() {
    in_machine mkdir -p "/etc/systemd/system/$1.d"
    printf '[Service]\n%s\n' "${@:2}" | in_machine tee "/etc/systemd/system/$1.d/recipe.conf" >/dev/null
    in_machine systemctl daemon-reload
}

# start_units UNIT...: starts the units in the machine, and waits for their
# pairs (two processes a unit), spinning; each in mytools.slice.
start_units() {
    in_machine systemctl start "$@"
    wait_pair "$leader" run spinning $((2 * $#))
    for entry in "${pair[@]}"; do
        grep -q "/mytools.slice/" "/proc/${entry%:*}/cgroup" ||
            fail "pid ${entry%:*} is not in mytools.slice: $(cat "/proc/${entry%:*}/cgroup")"
    done
}

# cpus_allowed: each process of the pair's list of allowed cores, one line.
cpus_allowed() {
    local entry
    for entry in "${pair[@]}"; do
        awk '$1 == "Cpus_allowed_list:" { print $2 }' "/proc/${entry%:*}/status"
    done | sort -u | paste -sd' '
}

# The registry: Debian's docker-registry on a free port of 127.0.0.1, its
# storage in a directory of the row's.
start_registry() {
    command -v docker-registry >/dev/null ||
        skip "docker-registry is not installed (scripts/install-deps containers)"
    command -v skopeo >/dev/null || skip "skopeo is not installed (scripts/install-deps image)"
    registry_dir=$(mktemp -d)
    cleanups+=("rm -rf '$registry_dir'")
    port=$(shuf -i 20000-60000 -n 1)
    while [[ -n $(ss -Htln "sport = :$port") ]]; do port=$(shuf -i 20000-60000 -n 1); done
    cat >"$registry_dir/config.yml" <<EOF
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $registry_dir/storage
http:
  addr: 127.0.0.1:$port
EOF
    setsid docker-registry serve "$registry_dir/config.yml" >"$registry_dir/log" 2>&1 </dev/null &
    registry=$!
    cleanups=("stop_registry" "${cleanups[@]}")
    wait_for 10000 "the registry to listen on 127.0.0.1:$port" registry_listens
}
# registry_listens: succeeds when the registry takes connections; fails the
# row when it has ended.
registry_listens() {
    signal_process 0 "$registry" 2>/dev/null || fail "the registry ended: $(tail -n 3 "$registry_dir/log")"
    (: <"/dev/tcp/127.0.0.1/$port") 2>/dev/null
}
# stop_registry: ends the registry's process group, once.
stop_registry() {
    [[ -n ${registry:-} ]] || return 0
    signal_group TERM "$registry" 2>/dev/null || true
    wait "$registry" 2>/dev/null || true
    signal_group KILL "$registry" 2>/dev/null || true
    registry=
}

# The deployment guide's command blocks: a fenced sh block is run by a row
# when the line before its fence is "<!-- run by ROW...", and is marked
# "<!-- not run: REASON -->" otherwise.
guide=deploy/README.md
# guide_marks: the line before each block's fence, one a line (empty where
# there is no comment).
guide_marks() {
    awk '/^```sh$/ { print (prev ~ /^<!-- .* -->$/ ? prev : "") } { prev = $0 }' "$guide"
}
# guide_block ROW N: the Nth block (from 1) that ROW runs, or nothing.
guide_block() {
    awk -v row="$1" -v n="$2" '
        /^```sh$/ { on = 1; mine = prev ~ ("^<!-- run by " row "[,: ]"); next }
        on && /^```$/ { on = 0; if (mine) n--; next }
        on { if (mine && n == 1) print; next }
        { prev = $0 }' "$guide"
}
# run_guide_block TEXT [PREFIX...]: runs TEXT, a block of the guide, as it is
# written, through PREFIX (in_machine, say): with bash -e, the shell the
# guide's commands are written for, and sudo standing for the command it is
# given (the row runs as root).  Its output goes to the row's and to the
# file block_out; a command that fails fails the row.
run_guide_block() {
    local status=0
    [[ -n $1 ]] || fail "no such block of $guide"
    if [[ -z ${block_out:-} ]]; then
        block_out=$(mktemp)
        cleanups+=("rm -f '$block_out'")
    fi
    note "the guide's block:"
    awk '{ print "    " $0 }' <<<"$1"
    "${@:2}" bash -euo pipefail -c 'sudo() { "$@"; }; '"$1" >"$block_out" 2>&1 || status=$?
    sed 's/^/    | /' "$block_out"
    ((status == 0)) || fail "the guide's block failed (status $status)"
}

# interrupt_row COMMAND FIND: runs COMMAND, a podman run -it, in a terminal of
# the row's own, until FIND (a function) succeeds, having set init to the
# container's first process; types Ctrl-C once the pair spins; COMMAND must
# end with 130, and the pair within a second.
interrupt_row() {
    local fifo since
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    cleanups+=("rm -f '$fifo'")
    setsid script -qefc "$1" /dev/null <"$fifo" >/dev/null 2>&1 &
    local script_pid=$!
    cleanups+=("signal_group KILL $script_pid 2>/dev/null")
    exec 7>"$fifo"
    wait_for 20000 "the container of $1 to start" "$2"
    wait_pair "$init" run spinning
    since=$(now_ms)
    printf '\003' >&7
    wait_gone "$since" 20000
    expect_exit "$script_pid" 130 "exit status of $1"
    note "status 130, pair ended ${took} ms after Ctrl-C"
    expect_le "$took" 1000 "milliseconds from Ctrl-C to the pair's end"
}
