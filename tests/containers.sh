#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# tests/containers.sh ROW: one row of the container and service recipes, run
# by the real engines against the image that scripts/image builds (podman,
# rootful) and a Debian root booted with systemd-nspawn.  Each row checks
# how the recipe's top process ended, how long the pair took to end once
# stopped, and that no process of the pair is left on this machine: the pair
# is found by walking down from the container's first process, and each of
# its processes is known by its pid and its start time, so that a pid given
# to another process meanwhile is not taken for it.
#
# Needs root, podman, the image localhost/mytools:VERSION (VERSION from
# debian/changelog), and for the systemd rows systemd-nspawn and the built
# packages in build-deb/.  Without them it exits 77 (CTest's skip), or 1
# under CI=true.  MYTOOLS_TEST_SLOWDOWN stretches the limits for giving up,
# not the times that rows require.  Teardown removes every container, pod
# and machine the row made, whatever the outcome.
set -euo pipefail
cd "$(dirname "$0")/.."
row=${1:?usage: tests/containers.sh ROW}
slowdown=${MYTOOLS_TEST_SLOWDOWN:-1}
version=$(dpkg-parsechangelog -S Version)
image=localhost/mytools:${version%-*}
release=${MYTOOLS_RELEASE:-bookworm}

fail() {
    echo "FAILED: $*" >&2
    exit 1
}
skip() {
    if [[ ${CI:-} == true ]]; then fail "$* (under CI=true a skip fails)"; fi
    echo "SKIPPED: $*" >&2
    exit 77
}
note() { echo "$row: $*"; }

[[ $(id -u) -eq 0 ]] || skip "needs root (rootful podman, systemd-nspawn)"
command -v podman >/dev/null || skip "podman is not installed (scripts/image installs it)"
podman image exists "$image" || skip "no image $image (scripts/image builds it)"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The start time of pid (field 22 of its stat), or nothing when it is gone.
started() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    read -ra fields <<<"$stat"
    echo "${fields[19]}"
}

# descendants PID: PID and every process below it, one pid a line.
descendants() {
    echo "$1"
    local child
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do descendants "$child"; done
}

# pair_of PID COMM: the processes named COMM from PID down, as pid:starttime.
pair_of() {
    local pid
    for pid in $(descendants "$1"); do
        if [[ $(cat "/proc/$pid/comm" 2>/dev/null) == "$2" ]]; then echo "$pid:$(started "$pid")"; fi
    done
}

# left PAIR...: those of the pair still there (a zombie counts as ended).
left() {
    local entry state
    for entry in "$@"; do
        [[ $(started "${entry%:*}") == "${entry#*:}" ]] || continue
        state=$(cut -d' ' -f3 2>/dev/null <"/proc/${entry%:*}/stat") || continue
        [[ $state == Z ]] || echo "$entry"
    done
}

# wait_pair PID COMM [SPINNING]: waits until two processes named COMM run
# from PID down (with SPINNING, until both are running on a core, state R,
# past the half-second sleep), and sets pair.
wait_pair() {
    local deadline=$(($(now_ms) + 20000 * slowdown)) entry spinning
    while (($(now_ms) < deadline)); do
        mapfile -t pair < <(pair_of "$1" "$2")
        if ((${#pair[@]} == 2)); then
            spinning=0
            for entry in "${pair[@]}"; do
                [[ $(cut -d' ' -f3 2>/dev/null <"/proc/${entry%:*}/stat") == R ]] && ((++spinning))
            done
            if [[ -z ${3:-} ]] || ((spinning == 2)); then return 0; fi
        fi
        sleep 0.05
    done
    fail "no pair of $2 processes ${3:+spinning }under pid $1: ${pair[*]:-none}"
}

# wait_gone SINCE LIMIT_MS: waits until no process of the pair is left, and
# sets took to the milliseconds since SINCE; fails after LIMIT_MS (stretched).
wait_gone() {
    local deadline=$(($1 + $2 * slowdown))
    while [[ -n $(left "${pair[@]}") ]]; do
        (($(now_ms) < deadline)) || fail "still running $(($(now_ms) - $1)) ms after the stop: $(left "${pair[@]}")"
        sleep 0.01
    done
    took=$(($(now_ms) - $1))
}

expect_eq() { [[ $1 == "$2" ]] || fail "$3: got '$1', expected '$2'"; }
expect_le() { (($1 <= $2)) || fail "$3: $1, more than $2"; }

# Teardown, whatever the outcome.
containers=()
cleanups=()
teardown() {
    local name
    for name in "${containers[@]}"; do podman rm --force --time 0 "$name" >/dev/null 2>&1 || true; done
    for name in "${cleanups[@]}"; do eval "$name" || true; done
}
trap teardown EXIT

name=mytools-test-$row-$$
# run_detached ARGS...: podman run -d --name NAME --network none ARGS...;
# sets init to the container's first process as this machine sees it.
run_detached() {
    containers+=("$name")
    podman run --detach --name "$name" --network none "$@" >/dev/null
    init=$(podman inspect --format '{{.State.Pid}}' "$name")
}
exit_code() { podman inspect --format '{{.State.ExitCode}}' "$name"; }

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
    stopping podman stop "${@:3}" "$name"
    expect_eq "$(exit_code)" "$1" "exit status"
    note "status $1, pair ended ${took} ms after podman stop"
    expect_le "$took" "$2" "milliseconds from podman stop to the pair's end"
}

# boot_machine: boots, with systemd-nspawn, an overlay on a Debian root of
# RELEASE with systemd and the packages in build-deb/ installed (the root,
# with what they depend on, is cached by scripts/roots.sh), in a mount
# namespace of its own; sets leader to its systemd, as this machine sees it.
boot_machine() {
    command -v systemd-nspawn >/dev/null ||
        skip "systemd-nspawn is not installed (scripts/install-deps systemd-container)"
    local debs=(build-deb/mytools-bin_*.deb build-deb/libmytools1_*.deb) depends deadline
    [[ -e ${debs[0]} && -e ${debs[1]} ]] || skip "no packages in build-deb/ (scripts/package)"
    depends=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; done |
        tr ',' '\n' | sed -e 's/^ *//' -e 's/[ (].*//' | grep -v -e '^$' -e '^libmytools' | sort -u | paste -sd,)
    # shellcheck source=scripts/roots.sh
    . scripts/roots.sh
    local root
    root=$(cached_root "$release-systemd" "$release" --include="systemd-sysv,dbus,$depends")
    machine=$(mktemp -d)
    cleanups+=("rm -rf --one-file-system '$machine'")
    mkdir "$machine/upper" "$machine/work" "$machine/root"
    cp "${debs[@]}" "$machine/"
    # shellcheck disable=SC2016 # expanded by the inner shell
    setsid unshare --mount --propagation private sh -euc '
        mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/work" "$2/root"
        mkdir "$2/root/debs"
        cp "$2"/*.deb "$2/root/debs/"
        systemd-nspawn --quiet --register=no --keep-unit --private-network \
            --directory "$2/root" sh -c "dpkg -i /debs/*.deb >/dev/null"
        exec systemd-nspawn --quiet --register=no --keep-unit --private-network --boot \
            --directory "$2/root" --machine "mytools-test-$$"
    ' boot_machine "$root" "$machine" >"$machine/console.log" 2>&1 </dev/null &
    nspawn=$!
    cleanups=("stop_machine" "${cleanups[@]}")
    deadline=$(($(now_ms) + 60000 * slowdown))
    leader=
    while [[ -z $leader ]]; do
        kill -0 "$nspawn" 2>/dev/null || fail "systemd-nspawn ended: $(tail -n 5 "$machine/console.log")"
        (($(now_ms) < deadline)) || fail "the machine did not boot: $(tail -n 5 "$machine/console.log")"
        for pid in $(descendants "$nspawn"); do
            if [[ $(cat "/proc/$pid/comm" 2>/dev/null) == systemd ]]; then leader=$pid; fi
        done
        sleep 0.1
    done
    until [[ $(in_machine systemctl is-system-running 2>/dev/null) =~ ^(running|degraded)$ ]]; do
        (($(now_ms) < deadline)) || fail "the machine's systemd did not get ready: $(in_machine systemctl is-system-running 2>&1)"
        sleep 0.2
    done
    note "machine booted ($(in_machine systemctl is-system-running))"
}

# in_machine COMMAND...: runs COMMAND in the booted machine.
in_machine() { nsenter --target "$leader" --all "$@"; }

# Ends the machine: SIGKILL to its first process ends every process in its
# pid namespace, and systemd-nspawn exits once they have ended (its group is
# killed too if it has not within the limit).
stop_machine() {
    local deadline=$(($(now_ms) + 10000 * slowdown))
    if [[ -n ${leader:-} ]]; then kill -KILL "$leader" 2>/dev/null || true; fi
    while [[ -e /proc/$nspawn && $(cut -d' ' -f3 2>/dev/null </proc/"$nspawn"/stat) != Z ]] &&
        (($(now_ms) < deadline)); do
        sleep 0.05
    done
    kill -KILL -- "-$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
}

case $row in
image_stop)
    # The image as it is: tini passes SIGTERM on to the pair's parent, and
    # its own end ends the child.
    run_detached "$image"
    wait_pair "$init" run spinning
    stop_row 143 1000
    ;;
image_interrupt)
    # Ctrl-C in podman run -it, typed into a terminal of the test's own.
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    cleanups+=("rm -f '$fifo'")
    containers+=("$name")
    setsid script -qefc "podman run -it --rm --name $name --network none $image" /dev/null \
        <"$fifo" >/dev/null 2>&1 &
    script_pid=$!
    cleanups+=("kill -KILL -- -$script_pid 2>/dev/null")
    exec 7>"$fifo"
    deadline=$(($(now_ms) + 20000 * slowdown))
    until init=$(podman inspect --format '{{.State.Pid}}' "$name" 2>/dev/null) && ((init > 0)); do
        (($(now_ms) < deadline)) || fail "the container did not start"
        sleep 0.05
    done
    wait_pair "$init" run spinning
    since=$(now_ms)
    printf '\003' >&7
    wait_gone "$since" 20000
    status=0
    wait "$script_pid" || status=$?
    expect_eq "$status" 130 "exit status of podman run -it"
    note "status 130, pair ended ${took} ms after Ctrl-C"
    expect_le "$took" 1000 "milliseconds from Ctrl-C to the pair's end"
    ;;
init_stop)
    # podman's own init (catatonit) in front of run.
    run_detached --init --entrypoint run "$image"
    wait_pair "$init" run spinning
    stop_row 143 1000
    ;;
no_init_stop)
    # run as the container's PID 1: SIGTERM is dropped, and only SIGKILL
    # after the grace period ends it.
    run_detached --entrypoint run "$image"
    wait_pair "$init" run spinning
    stop_row 137 $((2000 * slowdown)) --time 1
    ((took >= 1000)) || fail "the pair ended after ${took} ms, before the grace period of 1 s"
    ;;
man_example_pid1)
    # mytools(3)'s example as PID 1: p_handler handles SIGTERM.
    example=${MAN_EXAMPLE:?MAN_EXAMPLE names the built example program}
    run_detached --volume "$example:/usr/local/bin/man_example:ro" \
        --entrypoint /usr/local/bin/man_example "$image"
    wait_pair "$init" man_example
    stop_row 0 1000
    logs=$(podman logs "$name")
    [[ $logs == *$'Signal recieved by parent 15\nparent will exit now' ]] ||
        fail "the example wrote: $logs"
    ;;
daemonset_pod_stop | daemonset_kube_down)
    # The DaemonSet's pod template, played as a pod of its own.  A kubelet
    # stops a pod with SIGTERM, and SIGKILL after the grace period, as
    # podman pod stop --time does; podman 4.3's kube down removes the pod at
    # once (SIGKILL, 137).
    /usr/bin/python3 -c 'import yaml' 2>/dev/null ||
        skip "python3-yaml is not installed (scripts/install-deps python3-yaml)"
    work=$(mktemp -d)
    cleanups+=("rm -rf '$work'")
    /usr/bin/python3 - deploy/daemonset.yaml "$image" "$name" >"$work/pod.yaml" <<'EOF'
import sys, yaml
daemonset = yaml.safe_load(open(sys.argv[1]))
template = daemonset["spec"]["template"]
for container in template["spec"]["containers"]:
    container["image"] = sys.argv[2]
pod = {"apiVersion": "v1", "kind": "Pod",
       "metadata": dict(template["metadata"], name=sys.argv[3]), "spec": template["spec"]}
yaml.safe_dump(pod, sys.stdout)
EOF
    grace=$(/usr/bin/python3 -c 'import sys, yaml; print(yaml.safe_load(open(sys.argv[1]))["spec"]["template"]["spec"]["terminationGracePeriodSeconds"])' deploy/daemonset.yaml)
    cleanups+=("podman pod rm --force --time 0 '$name' >/dev/null 2>&1")
    # The infra image that kube play builds for its pods, unless it was here.
    if ! podman image exists localhost/podman-pause:"$(podman version --format '{{.Client.Version}}')"-0; then
        cleanups+=("podman rmi \$(podman images --quiet --filter reference=localhost/podman-pause) >/dev/null 2>&1")
    fi
    podman kube play --network none "$work/pod.yaml" >/dev/null
    container=$name-run
    init=$(podman inspect --format '{{.State.Pid}}' "$container")
    expect_eq "$(podman inspect --format '{{.Config.User}}' "$container")" 10001:10001 "user"
    wait_pair "$init" run spinning
    since=$(now_ms)
    if [[ $row == daemonset_pod_stop ]]; then
        stopping podman pod stop --time "$grace" "$name"
        expected=143 limit=1000
    else
        stopping podman kube down "$work/pod.yaml"
        expected=137 limit=$((grace * 1000))
    fi
    code=$(podman events --stream=false --since "$((since / 1000 - 1))" --filter container="$container" \
        --filter event=died --format '{{.ContainerExitCode}}' | tail -n 1)
    expect_eq "$code" "$expected" "exit status"
    note "status $expected, pair ended ${took} ms after the stop (grace period ${grace} s)"
    expect_le "$took" "$limit" "milliseconds from the stop to the pair's end"
    ;;
archive_loads)
    # The archive that scripts/image saves loads into an empty store as the
    # same image.
    archive=build-image/mytools-${version%-*}.oci.tar
    [[ -e $archive ]] || skip "no archive $archive (scripts/image saves it)"
    store=$(mktemp -d)
    cleanups+=("rm -rf '$store'")
    other=(podman --root "$store/storage" --runroot "$store/run" --storage-driver vfs)
    "${other[@]}" load --quiet --input "$archive" >/dev/null
    expect_eq "$("${other[@]}" image inspect --format '{{.Id}}' "$image")" \
        "$(podman image inspect --format '{{.Id}}' "$image")" "the loaded image's ID"
    ;;
systemd_stop | systemd_kill_mode_process)
    boot_machine
    unit=mytools.service
    in_machine cp /usr/share/doc/mytools-bin/examples/$unit /etc/systemd/system/$unit
    if [[ $row == systemd_kill_mode_process ]]; then
        in_machine mkdir -p /etc/systemd/system/$unit.d
        printf '[Service]\nKillMode=process\n' | in_machine tee /etc/systemd/system/$unit.d/pitfall.conf >/dev/null
    fi
    in_machine systemctl daemon-reload
    in_machine systemctl start $unit
    main=$(in_machine systemctl show --property MainPID --value $unit)
    wait_pair "$leader" run spinning
    for entry in "${pair[@]}"; do
        grep -q "/system.slice/$unit\$" "/proc/${entry%:*}/cgroup" ||
            fail "pid ${entry%:*} is not in the unit's cgroup: $(cat "/proc/${entry%:*}/cgroup")"
    done
    note "both processes in $unit's cgroup and spinning (main pid $main in the machine)"
    if [[ $row == systemd_stop ]]; then
        stopping in_machine systemctl stop $unit
        expect_eq "$(in_machine systemctl is-active $unit || true)" inactive "the unit's state"
        note "inactive, pair ended ${took} ms after systemctl stop"
        expect_le "$took" 1000 "milliseconds from systemctl stop to the pair's end"
    else
        since=$(now_ms)
        in_machine systemctl stop $unit
        stopped=$(now_ms)
        expect_eq "$(in_machine systemctl is-active $unit || true)" inactive "the unit's state"
        sleep 1
        mapfile -t still < <(left "${pair[@]}")
        expect_eq "${#still[@]}" 1 "processes of the pair left 1 s after the stop"
        expect_eq "${still[0]}" "${pair[1]}" "the one left (the child)"
        state=$(cut -d' ' -f3 <"/proc/${still[0]%:*}/stat")
        expect_eq "$state" R "state of the one left"
        note "inactive $((stopped - since)) ms after systemctl stop, and one of the pair still spinning"
    fi
    ;;
*)
    fail "no row $row"
    ;;
esac
note "passed"
