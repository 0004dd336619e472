#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# tests/containers.sh ROW
# One row of the container, cluster and service recipes (deploy/README.md),
# run by the real engines: rootful podman against the image index that
# platforms/image builds, Debian's registry (docker-registry) on 127.0.0.1,
# qemu-user for the foreign architectures' images (registered with
# binfmt_misc for the row only), and a Debian root with the built packages
# booted by systemd-nspawn; and the guide's own command blocks, as written.
# The rows are listed in tests/containers/rows, and their helpers are in
# tests/containers/lib.sh.  Each row checks how the recipe's top process
# ended, how long the pair took to end once stopped, the share of the cores
# the pair used over a few seconds where the recipe shapes it (from each
# process's processor time under the real cgroups: at most 1.1 times what
# the recipe asks, and more than 0.75 times it, clear of both the half that
# a limit twice too tight gives and the few per cent a busy machine takes),
# and that no process of the pair is left on this machine: the pair is found
# by walking down from the recipe's first process, and each of its
# processes is known by its pid and start time, so that a pid given to
# another process meanwhile is not taken for it.  Needs root, podman, the
# image localhost/mytools:VERSION (VERSION from debian/changelog) with its
# archive in build-image/, and for the systemd rows systemd-nspawn and the
# built packages in build-deb/; without them it exits 77 (CTest's skip), or
# 1 under CI=true.  MYTOOLS_TEST_SLOWDOWN stretches the limits for giving up
# (waits for a process, a machine, a registry), never a time or share that a
# row proves.  Teardown removes every container, pod, machine, registry,
# binfmt_misc entry and store the row made, whatever the outcome.
set -euo pipefail
cd "$(dirname "$0")/.."
row=${1:?usage: tests/containers.sh ROW}
slowdown=${MYTOOLS_TEST_SLOWDOWN:-1}
version=$(dpkg-parsechangelog -S Version)
version=${version%-*}
image=localhost/mytools:$version
release=${MYTOOLS_RELEASE:-bookworm}
# shellcheck source=platforms/lib.sh
. platforms/lib.sh
# shellcheck source=platforms/roots.sh
. platforms/roots.sh
# shellcheck source=tests/containers/lib.sh
. tests/containers/lib.sh
# shellcheck source=tests/common/signals.sh
. tests/common/signals.sh
# shellcheck source=tests/containers/slurm.sh
. tests/containers/slurm.sh

[[ $(id -u) -eq 0 ]] || skip "needs root (rootful podman, systemd-nspawn, Slurm's daemons)"
# A Slurm row runs again inside its cluster's namespaces (slurm.sh); it
# needs no podman.
if [[ $row == slurm_* && -z ${MYTOOLS_SLURM_ROOT:-} ]]; then
    status=0
    slurm_row "$@" || status=$?
    exit "$status"
fi
native=$(dpkg --print-architecture)
if [[ $row != slurm_* ]]; then
    command -v podman >/dev/null || skip "podman is not installed (scripts/install-deps image)"
    { podman manifest exists "$image" && podman image exists "$image-$native"; } ||
        skip "no image index $image (platforms/image builds it)"
fi

# A row that runs a foreign architecture's image runs again with its qemu-user
# interpreter registered, and unregistered once the row has ended.
if [[ $row == registry_* && ${row#registry_} != "$native" && -z ${MYTOOLS_BINFMT:-} ]]; then
    conf=$(binfmt_conf "${row#registry_}") || fail "no interpreter for ${row#registry_}"
    [[ -e $conf ]] || skip "no $conf (scripts/install-deps roots)"
    export MYTOOLS_BINFMT=$conf
    status=0
    with_binfmt "$conf" "$0" "$@" || status=$?
    exit "$status"
fi

name=mytools-test-$row-$$
# podman's monitors (conmon) already running: a container's monitor outlives
# the container's removal while it runs podman's clean-up, and teardown waits
# for the monitors this row started to end (rows run one at a time).
monitors_before=$(pgrep -x conmon | sort || :)
if [[ -n ${MYTOOLS_SLURM_WORK:-} ]]; then
    trap 'teardown; now_ms >"$MYTOOLS_SLURM_WORK/ended"' EXIT
else
    trap teardown EXIT
fi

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
    containers+=("$name")
    named_container() { init=$(podman inspect --format '{{.State.Pid}}' "$name" 2>/dev/null) && ((init > 0)); }
    interrupt_row "podman run -it --rm --name $name --network none $image" named_container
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
    stop_row 137 2000 --time 1
    ((took >= 1000)) || fail "the pair ended after ${took} ms, before the grace period of 1 s"
    ;;
man_example_pid1)
    # mytools(3)'s example as PID 1: p_handler handles SIGTERM.  Linked
    # statically: the image holds no C library.
    example=${MAN_EXAMPLE_STATIC:?MAN_EXAMPLE_STATIC names the example program linked statically}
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
    grace=$(grace_period deploy/daemonset.yaml)
    play deploy/daemonset.yaml
    container=$name-run
    expect_eq "$(podman inspect --format '{{.Config.User}}' "$container")" 10001:10001 "user"
    wait_pair "$inits" run spinning
    since=$(now_ms)
    if [[ $row == daemonset_pod_stop ]]; then
        stopping podman pod stop --time "$grace" "$name"
        expected=143 limit=1000
    else
        stopping podman kube down "$pod_file"
        expected=137 limit=$((grace * 1000))
    fi
    expect_eq "$(died_with "$since" "$container")" "$expected" "exit status"
    note "status $expected, pair ended ${took} ms after the stop (grace period ${grace} s)"
    expect_le "$took" "$limit" "milliseconds from the stop to the pair's end"
    ;;
archive_loads)
    # The archive that platforms/image saves loads into an empty store as the
    # image of this machine's architecture that was built, named
    # localhost/mytools:VERSION.
    archive=build-image/mytools-$version.oci.tar
    [[ -e $archive ]] || skip "no archive $archive (platforms/image saves it)"
    store=$(mktemp -d)
    cleanups+=("rm -rf '$store'")
    other=(podman --root "$store/storage" --runroot "$store/run" --storage-driver vfs)
    "${other[@]}" load --quiet --input "$archive" >/dev/null
    expect_eq "$("${other[@]}" images --no-trunc --format '{{.ID}} {{.Repository}}:{{.Tag}}')" \
        "sha256:$(podman image inspect --format '{{.Id}}' "$image-$native") localhost/mytools:$version" \
        "the loaded image's ID and name"
    ;;
scan_images)
    # Each platform's image of the archive, unpacked as an engine unpacks it
    # (its layers in order), as a scanner sees it: Trivy's component list
    # (no vulnerability scan, so no database; in a network namespace with
    # nothing but loopback, so it reaches nothing) names the release and
    # each package that the image's dpkg status records, with its version
    # and a purl of the image's architecture, and finds its licence: the C
    # library, GCC's runtime and C++ library of the architecture's own
    # (none of a cross toolchain's), GSL and tini, no more, no less.
    archive=build-image/mytools-$version.oci.tar
    [[ -e $archive ]] || skip "no archive $archive (platforms/image saves it)"
    trivy=$(scripts/trivy) || fail "no Trivy to scan with (scripts/trivy fetches it)"
    work=$(mktemp -d)
    cleanups+=("rm -rf '$work'")
    mkdir "$work/oci"
    tar -xf "$archive" -C "$work/oci"
    blobs=$work/oci/blobs/sha256
    index=$(jq -r '.manifests[0].digest' "$work/oci/index.json")
    for arch in "${release_architectures[@]}"; do
        IFS=/ read -r os cpu variant <<<"$(oci_platform "$arch")"
        manifest=$(jq -r --arg os "$os" --arg cpu "$cpu" --arg variant "$variant" \
            '.manifests[] | select(.platform.os == $os and .platform.architecture == $cpu
                and (.platform.variant // "") == $variant) | .digest' "$blobs/${index#sha256:}")
        [[ -n $manifest ]] || fail "no image of $arch in the archive's index"
        root=$work/$arch
        mkdir "$root"
        for layer in $(jq -r '.layers[].digest' "$blobs/${manifest#sha256:}"); do
            tar -xzf "$blobs/${layer#sha256:}" -C "$root"
        done
        [[ -s $root/var/lib/dpkg/status ]] || fail "the $arch image holds no dpkg status"
        recorded=$(awk '/^Package:/ { p = $2 } /^Version:/ { v = $2 } /^Architecture:/ { a = $2 }
            /^$/ && p { print p, v, a; p = "" } END { if (p) print p, v, a }' "$root/var/lib/dpkg/status" | sort)
        gcc=$(gcc_version "$(build_release "$arch")")
        expect_eq "$(cut -d' ' -f1 <<<"$recorded" | paste -sd' ')" \
            "libc6-dev libgcc-$gcc-dev libgsl-dev libstdc++-$gcc-dev tini" "the packages the $arch image records"
        bom=$(unshare --net "$trivy" rootfs --quiet --scanners license --format cyclonedx \
            --cache-dir "$work/cache" --offline-scan "$root") || fail "Trivy could not scan the $arch image"
        listed=$(jq -r '.components[] | select(.type == "library") |
            "\(.name) \(.version) \(.purl | capture("[?&]arch=(?<a>[^&]+)").a)"' <<<"$bom" | sort)
        expect_eq "$listed" "$recorded" "what Trivy lists of the $arch image"
        expect_eq "$(jq -r '[.components[] | select(.type == "library" and ((.licenses // []) | length) == 0) | .name] | join(" ")' <<<"$bom")" \
            "" "the packages of the $arch image whose licence Trivy did not find"
        expect_eq "$(jq -r '.components[] | select(.type == "operating-system") | "\(.name) \(.version)"' <<<"$bom")" \
            "debian $(cat "$root/etc/debian_version")" "the release Trivy names for the $arch image"
        note "$arch: Debian $(cat "$root/etc/debian_version"): $(awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2 }' <<<"$listed")"
    done
    ;;
scan_manifests)
    # Trivy's misconfiguration checks (those built into it, so offline, and
    # in a network namespace of its own) over deploy/: every finding is
    # answered in deploy/.trivyignore, and every answer there answers a
    # finding that the scan without it reports.
    trivy=$(scripts/trivy) || fail "no Trivy to scan with (scripts/trivy fetches it)"
    work=$(mktemp -d)
    cleanups+=("rm -rf '$work'")
    scan=(unshare --net "$trivy" config --quiet --skip-policy-update --cache-dir "$work/cache" --format json)
    # shellcheck disable=SC2016 # jq's variables
    failed='[.Results[]? | .Target as $t | .Misconfigurations[]? | select(.Status == "FAIL") | "\($t) \(.ID)"] | .[]'
    findings=$("${scan[@]}" deploy/ | jq -r "$failed") || fail "Trivy could not scan deploy/"
    unanswered=$("${scan[@]}" --ignorefile deploy/.trivyignore deploy/ | jq -r "$failed") ||
        fail "Trivy could not scan deploy/ with deploy/.trivyignore"
    expect_eq "$unanswered" "" "the findings that deploy/.trivyignore does not answer"
    while read -r id; do
        grep -q " $id\$" <<<"$findings" || fail "deploy/.trivyignore answers $id, which no manifest gets"
    done < <(grep -v -e '^#' -e '^$' deploy/.trivyignore)
    note "$(wc -l <<<"$findings") findings, all answered: $(paste -sd, <<<"$findings")"
    ;;
slurm_time_limit)
    # The recipe's batch job on both nodes with a time limit of a minute:
    # each node's pair spins on two cores of its own, and the limit ends
    # every process of both (Slurm checks limits every 30 s or so).
    cluster_start
    run_guide_block "$(guide_block slurm_time_limit 1)" in_cluster
    wait_pairs
    start=$(date -d "$(in_cluster squeue -h --name=load -o %S)" +%s)000
    watch_ends "$start" 150000
    for node in "${slurm_nodes[@]}"; do
        ((ends[$node] >= start + 60000 - 1000)) || fail "$node's pair ended $((ends[$node] - start)) ms after the job's start, before its limit"
        expect_le "$((ends[$node] - start - 60000))" 40000 "ms from $node's limit to its last process's end"
    done
    note "from the limit (the start + 60 s) to the last process's end: ${slurm_nodes[0]} $((ends[${slurm_nodes[0]}] - start - 60000)) ms, ${slurm_nodes[1]} $((ends[${slurm_nodes[1]}] - start - 60000)) ms"
    wait_for 30000 "the job to leave the queue" job_gone
    ;;
slurm_scancel)
    # The recipe's srun from a terminal (here none: srun in the background),
    # cancelled by the job's name: every process of both pairs ends, and
    # srun with them.
    cluster_start
    srun_block=$(guide_block slurm_scancel 1)
    [[ -n $srun_block ]] || fail "no srun block of $guide for $row"
    note "the guide's block, in the background:"
    awk '{ print "    " $0 }' <<<"$srun_block"
    in_cluster bash -euo pipefail -c "$srun_block" >"$MYTOOLS_SLURM_WORK/srun.out" 2>&1 &
    srun_pid=$!
    wait_pairs
    since=$(now_ms)
    run_guide_block "$(guide_block slurm_scancel 2)" in_cluster
    watch_ends "$since" 10000
    status=0
    wait "$srun_pid" || status=$?
    note "srun ended with $status: $(paste -sd' ' "$MYTOOLS_SLURM_WORK/srun.out")"
    note "from scancel to the last process's end: ${slurm_nodes[0]} $((ends[${slurm_nodes[0]}] - since)) ms, ${slurm_nodes[1]} $((ends[${slurm_nodes[1]}] - since)) ms"
    ;;
slurm_cpus_per_task_1 | slurm_cpus_per_task_2)
    # --cpus-per-task: the pair of each node held to that many cores of its
    # own (task/cgroup's cpuset): one core shared by the two processes, or a
    # core each.
    cpus=${row##*_}
    cluster_start
    in_cluster sbatch --quiet --nodes=2 --ntasks-per-node=1 --cpus-per-task="$cpus" --time=2 --job-name=load --wrap 'srun run'
    wait_pairs
    for each in "${pair[@]}"; do
        allowed=$(cores_of "${each%:*}")
        expect_eq "$(cpu_count "$allowed")" "$cpus" "the cores of ${each%:*} ($allowed)"
    done
    if ((cpus == 1)); then
        expect_each_share 0.375 0.55 "--cpus-per-task=1"
    else
        expect_each_share 0.75 1.1 "--cpus-per-task=2"
    fi
    in_cluster scancel --name=load
    watch_ends "$(now_ms)" 10000
    ;;
slurm_parent_killed_first)
    # Under the recipe's tracking (proctrack/cgroup), a pair whose parent is
    # killed first does not leave its child spinning: the step's end ends
    # every process in its cgroup.
    cluster_start
    run_guide_block "$(guide_block slurm_time_limit 1)" in_cluster
    wait_pairs
    parent=
    for each in "${pair[@]}"; do
        if [[ $(comm_of_parent "${each%:*}") == slurmstepd && ${node_at[$each]} == "${slurm_nodes[0]}" ]]; then
            parent=${each%:*}
        fi
    done
    [[ -n $parent ]] || fail "no parent of a pair on ${slurm_nodes[0]}"
    since=$(now_ms)
    signal_process KILL "$parent"
    mapfile -t pair < <(for each in "${pair[@]}"; do if [[ ${node_at[$each]} == "${slurm_nodes[0]}" ]]; then echo "$each"; fi; done)
    wait_gone "$since" 5000
    note "${slurm_nodes[0]}'s child ended ${took} ms after its parent was killed"
    in_cluster scancel --name=load
    ;;
slurm_accounting)
    # What Slurm's accounting reports of the pairs under the recipe's
    # jobacct_gather/cgroup (with slurmdbd): sstat while they run, and
    # sacct's TotalCPU once the job has ended, each within a fifth of the
    # processor time that /proc gives for the same processes.  (With
    # jobacct_gather/linux, sacct counts the parents alone: they never
    # collect their children.)
    with_accounting=1
    cluster_start
    run_guide_block "$(guide_block slurm_time_limit 1)" in_cluster
    wait_pairs
    sleep 3
    job=$(in_cluster squeue -h --name=load -o %i)
    proc=$(pair_seconds)
    seconds=$(in_cluster sstat --noheader --parsable2 --allsteps -j "$job" -o TRESUsageInTot | sstat_cpu_seconds)
    note "sstat: $seconds s of processor time in the job's steps; /proc: $proc s for the two pairs"
    expect_near "$seconds" "$proc" "sstat's processor seconds"
    proc=$(pair_seconds)
    in_cluster scancel --name=load
    watch_ends "$(now_ms)" 10000
    wait_for 30000 "the job to leave the queue" job_gone
    wait_for 20000 "sacct to list the job's step" sacct_lists "$job"
    total=$(in_cluster sacct --noheader --parsable2 -j "$job.0" -o TotalCPU | duration_seconds)
    note "sacct: TotalCPU $total s for the step; /proc: $proc s for the two pairs just before scancel"
    expect_near "$total" "$proc" "sacct's TotalCPU"
    ;;
registry_*)
    # The index through a registry, as a cluster node pulls it: pushed whole
    # from the archive, pulled by name for one platform into a store of its
    # own, and run (a foreign architecture's under qemu-user).
    arch=${row#registry_}
    platform=$(oci_platform "$arch")
    archive=build-image/mytools-$version.oci.tar
    [[ -e $archive ]] || skip "no archive $archive (platforms/image saves it)"
    start_registry
    remote=127.0.0.1:$port/mytools:$version
    skopeo copy --quiet --all --dest-tls-verify=false "oci-archive:$archive:$version" "docker://$remote"
    pushed=$(skopeo inspect --raw --tls-verify=false "docker://$remote" | sha256sum)
    expect_eq "sha256:${pushed%% *}" "$(cat "build-image/mytools-$version.digest")" "the index's digest in the registry"
    store=$(mktemp -d)
    cleanups+=("rm -rf '$store'")
    pm=(podman --root "$store/storage" --runroot "$store/run" --storage-driver vfs)
    "${pm[@]}" pull --quiet --tls-verify=false --platform "$platform" "$remote" >/dev/null
    # The platform as the pulled image's configuration gives it, variant and
    # all (podman 4.3's inspect leaves the variant out).
    got=$(skopeo inspect --config "containers-storage:[vfs@$store/storage+$store/run]$remote" |
        jq -r '[.os, .architecture, .variant // empty] | join("/")')
    expect_eq "$got" "$platform" "the pulled image's platform"
    note "pushed the index ${pushed:0:12}… with skopeo copy --all, pulled $platform: $got"
    # The image pulled, by its name: with --platform podman 4.3 would pull
    # armel's again, as its check of the platform drops the variant v5.
    run_detached --pull never "$remote"
    wait_pair "$init" run spinning
    exe=$(readlink "/proc/${pair[0]%:*}/exe")
    if [[ $arch == "$native" ]]; then
        expect_eq "$exe" /usr/bin/run "the program of the pair's parent"
    else
        [[ $exe == */qemu-*-static ]] || fail "the pair's parent runs $exe, not under qemu-user"
    fi
    note "the pair spins ($exe)"
    stop_row 143 1000
    stop_registry
    [[ -z $(ss -Htln "sport = :$port") ]] || fail "something still listens on 127.0.0.1:$port"
    ;;
unit_security)
    # The units as systemd rates them, and the same hardening in both.
    for unit in deploy/mytools.service deploy/mytools@.service; do
        rating=$(systemd-analyze security --offline=true "$unit" 2>&1 | grep 'Overall exposure level') ||
            fail "systemd-analyze security --offline=true $unit gave no rating"
        note "$unit: ${rating#*: }"
        score=$(awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^[0-9.]+$/) print $i }' <<<"${rating#*: }")
        awk -v s="$score" 'BEGIN { exit !(s <= 1.0) }' || fail "$unit is rated $score, above 1.0"
    done
    hardening() { sed -n '/^\[Service\]/,/^\[/p' "$1" | grep -v -e '^#' -e '^\['; }
    diff <(hardening deploy/mytools.service) <(hardening deploy/mytools@.service) >&2 ||
        fail "the [Service] sections of mytools.service and mytools@.service differ"
    ;;
systemd_*)
    boot_machine
    # Installed by the package, neither enabled nor started.
    expect_eq "$(in_machine systemctl is-enabled mytools.service || true)" disabled "mytools.service after install"
    expect_eq "$(in_machine systemctl is-active mytools.service || true)" inactive "mytools.service after install"
    case $row in
    systemd_stop)
        # The unit as shipped: each process a core of its own under its
        # hardening (more than 0.75 of one: a throttled unit, or the pair
        # held to one core, gives each half a core or less, and a busy
        # machine takes a few per cent), and both end at once on stop.
        start_units mytools.service
        measure "$window"
        note "each process over ${window} s: ${shares[*]} of a core (each must be more than 0.75)"
        for each in "${shares[@]}"; do
            awk -v s="$each" 'BEGIN { exit !(s > 0.75) }' || fail "a process of the pair spun $each of a core, not more than 0.75"
        done
        stopping in_machine systemctl stop mytools.service
        expect_eq "$(in_machine systemctl is-active mytools.service || true)" inactive "the unit's state"
        note "inactive, pair ended ${took} ms after systemctl stop"
        expect_le "$took" 1000 "milliseconds from systemctl stop to the pair's end"
        ;;
    systemd_kill_mode_process)
        drop_in mytools.service KillMode=process
        start_units mytools.service
        since=$(now_ms)
        in_machine systemctl stop mytools.service
        stopped=$(now_ms)
        expect_eq "$(in_machine systemctl is-active mytools.service || true)" inactive "the unit's state"
        sleep 1
        mapfile -t still < <(left "${pair[@]}")
        expect_eq "${#still[@]}" 1 "processes of the pair left 1 s after the stop"
        expect_eq "${still[0]}" "${pair[1]}" "the one left (the child)"
        state=$(proc_state "${still[0]%:*}")
        expect_eq "$state" R "state of the one left"
        note "inactive $((stopped - since)) ms after systemctl stop, and one of the pair still spinning"
        ;;
    systemd_template)
        # Four pairs, four instances in one slice: eight cores' worth of
        # load, as many cores as there are; the slice's stop ends them all.
        start_units mytools@{1..4}.service
        cores=$(nproc)
        expect_share "$((cores < 8 ? cores : 8))" "mytools@{1..4}: 8 cores asked, $cores here"
        stopping in_machine systemctl stop mytools.slice
        note "all 8 processes ended ${took} ms after systemctl stop mytools.slice"
        expect_le "$took" 1000 "milliseconds from systemctl stop mytools.slice to the end of the pairs"
        ;;
    systemd_runtime_max)
        # A duration: RuntimeMaxSec= stops the unit once it has run that long.
        drop_in mytools.service RuntimeMaxSec=4
        since=$(now_ms)
        start_units mytools.service
        wait_gone "$since" 20000
        note "pair ended $took ms after systemctl start, RuntimeMaxSec=4"
        expect_duration "$took" 4000 "milliseconds from the start to the pair's end"
        expect_eq "$(in_machine systemctl show --property Result --value mytools.service)" timeout "the unit's result"
        ;;
    systemd_cpu_affinity)
        # Chosen cores: CPUAffinity=0 keeps both processes on core 0.
        drop_in mytools.service CPUAffinity=0
        start_units mytools.service
        expect_eq "$(cpus_allowed)" 0 "the cores the pair may use"
        expect_share 1 "CPUAffinity=0"
        ;;
    systemd_cpu_quota)
        # A share: CPUQuota=50% gives the pair half a core in all, where
        # systemd holds the cpu controller.  systemd-nspawn gives the machine
        # no cpu controller on a host whose controllers are on the legacy
        # (v1) hierarchy, as CI's is: there the row checks that the unit
        # takes the quota, and says what the pair used; the quota itself is
        # measured through podman (recipe_cpus, recipe_limits_cpu).
        drop_in mytools.service CPUQuota=50%
        start_units mytools.service
        expect_eq "$(in_machine systemctl show --property CPUQuotaPerSecUSec --value mytools.service)" 500ms \
            "the unit's quota"
        if in_machine test -w /sys/fs/cgroup/cpu.max -o -w /sys/fs/cgroup/cpu/cpu.cfs_quota_us; then
            expect_share 0.5 "CPUQuota=50%"
        else
            measure "$window"
            note "CPUQuota=50%: no cpu controller in the machine (its cgroups: $(in_machine \
                grep " cgroup" /proc/self/mountinfo | cut -d" " -f5,6 | paste -sd" ")); the pair used $share cores"
        fi
        ;;
    *)
        fail "no row $row"
        ;;
    esac
    ;;
recipe_timeout)
    run=${RUN:?RUN names the built run}
    # A duration: timeout ends the pair after it (status 124).
    setsid timeout 4 "$run" </dev/null >/dev/null 2>&1 &
    top=$!
    since=$(now_ms)
    cleanups+=("signal_group KILL $top 2>/dev/null")
    wait_pair "$top" run spinning
    expect_share 2 "timeout 4 run"
    wait_gone "$since" 20000
    expect_exit "$top" 124 "exit status of timeout"
    note "status 124, pair ended $took ms after the start"
    expect_duration "$took" 4000 "milliseconds from the start to the pair's end"
    ;;
recipe_job_deadline)
    # A duration for a cluster: deploy/job.yaml's pod, played with podman
    # kube play (which runs no Job controller) and stopped at the Job's
    # activeDeadlineSeconds as the Job controller stops it (SIGTERM, SIGKILL
    # after the grace period).  The deadline is cut to 10 s.
    deadline_s=10
    grace=$(grace_period deploy/job.yaml)
    since=$(now_ms)
    play deploy/job.yaml
    wait_pair "$inits" run spinning
    expect_share 2 "the Job's pod"
    sleep "$(awk -v s="$since" -v n="$(now_ms)" -v d="$deadline_s" 'BEGIN { printf "%.3f", (s + d * 1000 - n) / 1000 }')"
    stopped=$(now_ms)
    stopping podman pod stop --time "$grace" "$name"
    took=$((stopped - since + took))
    expect_eq "$(died_with "$since" "$name-run")" 143 "exit status"
    note "status 143, pair ended $took ms after the start, activeDeadlineSeconds: $deadline_s"
    expect_duration "$took" $((deadline_s * 1000)) "milliseconds from the start to the pair's end"
    ;;
recipe_pod_pairs)
    # More cores: two containers in the pod, two pairs.
    play deploy/daemonset.yaml containers=2 cpu=2
    wait_pair "$inits" run spinning 4
    cores=$(nproc)
    expect_share "$((cores < 4 ? cores : 4))" "two containers in the pod: 4 cores asked, $cores here"
    ;;
recipe_limits_cpu)
    # A share for a cluster: limits.cpu 500m, half a core in all.
    play deploy/daemonset.yaml cpu=500m
    wait_pair "$inits" run spinning
    expect_share 0.5 "limits.cpu: 500m"
    ;;
recipe_taskset)
    run=${RUN:?RUN names the built run}
    # Chosen cores: taskset -c 0, both processes on core 0.
    setsid taskset -c 0 "$run" </dev/null >/dev/null 2>&1 &
    top=$!
    cleanups+=("signal_group KILL $top 2>/dev/null")
    wait_pair "$top" run spinning
    expect_eq "$(cpus_allowed)" 0 "the cores the pair may use"
    expect_share 1 "taskset -c 0 run"
    ;;
recipe_cpuset_cpus)
    # Chosen cores: podman run --cpuset-cpus 1.
    run_detached --cpuset-cpus 1 "$image"
    wait_pair "$init" run spinning
    expect_eq "$(cpus_allowed)" 1 "the cores the pair may use"
    expect_share 1 "podman run --cpuset-cpus 1"
    stop_row 143 1000
    ;;
recipe_cpus)
    # A share: podman run --cpus 1, one core for the pair in all.
    run_detached --cpus 1 "$image"
    wait_pair "$init" run spinning
    expect_share 1 "podman run --cpus 1"
    stop_row 143 1000
    ;;
guide_marks)
    # Every command block of the guide is marked, run by a row of
    # tests/containers/rows or not run with the reason; each guide_ row runs
    # a block; and the guide's table of rows names every row of the list
    # (and no other).
    mapfile -t rows < <(grep '^[a-z]' tests/containers/rows)
    run_blocks=0 not_run=0
    while IFS= read -r mark; do
        if [[ $mark =~ ^'<!-- run by '([a-z0-9_]+) ]]; then
            [[ " ${rows[*]} " == *" ${BASH_REMATCH[1]} "* ]] ||
                fail "a block of $guide is run by ${BASH_REMATCH[1]}, which is no row of tests/containers/rows"
            ((++run_blocks))
        elif [[ $mark =~ ^'<!-- not run: '(.+)' -->'$ ]]; then
            note "a block not run: ${BASH_REMATCH[1]}"
            ((++not_run))
        else
            fail "a command block of $guide has no mark before its fence (run by ROW, or not run: REASON): '$mark'"
        fi
    done < <(guide_marks)
    for each in "${rows[@]}"; do
        if [[ $each == guide_* && $each != guide_marks && -z $(guide_block "$each" 1) ]]; then
            fail "no block of $guide is run by $each"
        fi
    done
    mapfile -t named < <(sed -n '/^| rows |/,/^$/p' "$guide" | cut -d'|' -f2 | grep -o "\`[a-z0-9_*]*\`" | tr -d "\`")
    for each in "${rows[@]}"; do
        found=
        # shellcheck disable=SC2053 # a name of the table may be a pattern (recipe_*)
        for name in "${named[@]}"; do if [[ $each == $name ]]; then found=1; fi; done
        [[ -n $found ]] || fail "the table of rows in $guide does not name $each"
    done
    for name in "${named[@]}"; do
        found=
        # shellcheck disable=SC2053 # a pattern, as above
        for each in "${rows[@]}" pod_security; do if [[ $each == $name ]]; then found=1; fi; done
        [[ -n $found ]] || fail "the table of rows in $guide names $name, which is no row"
    done
    note "$((run_blocks + not_run)) command blocks in $guide: $run_blocks run by the guide_ rows, $not_run not run"
    ;;
guide_run)
    # The guide's run and stop, as written, with this machine's store: the
    # container named load ended with 143, and is gone.
    ! podman container exists load || fail "a container named load is here already"
    containers+=(load)
    since=$(now_ms)
    run_guide_block "$(guide_block guide_run 1)"
    expect_eq "$(died_with "$since" load)" 143 "exit status of load"
    ! podman container exists load || fail "the container load is still here after the guide's podman rm"
    ;;
guide_interrupt)
    # The guide's podman run -it, as written, in a terminal of the row's own:
    # Ctrl-C ends it with 130.  Its container is the one running that was not
    # there before.
    running_before=$(podman ps --all --quiet --no-trunc | sort)
    script_file=$(mktemp)
    cleanups+=("rm -f '$script_file'")
    block=$(guide_block guide_interrupt 1)
    [[ -n $block ]] || fail "no such block of $guide"
    note "the guide's block:"
    awk '{ print "    " $0 }' <<<"$block"
    printf '%s\n%s\n' 'sudo() { "$@"; }' "$block" >"$script_file"
    new_container() {
        local id
        id=$(comm -13 <(echo "$running_before") <(podman ps --quiet --no-trunc | sort) | head -n 1)
        [[ -n $id ]] || return 1
        containers+=("$id")
        init=$(podman inspect --format '{{.State.Pid}}' "$id" 2>/dev/null) && ((init > 0))
    }
    interrupt_row "bash -e $script_file" new_container
    ;;
guide_load)
    # Loading the archive where there is no registry: each of the guide's
    # ways, as written, into a store of its own, where
    # localhost/mytools:VERSION must then be the image of this machine's
    # architecture that was built.
    archive=build-image/mytools-$version.oci.tar
    [[ -e $archive ]] || skip "no archive $archive (platforms/image saves it)"
    block=$(guide_block guide_load 1)
    [[ -n $block ]] || fail "no guide_load block in $guide"
    while IFS= read -r command; do
        [[ ! $command =~ ^[[:space:]]*(#|$) ]] || continue
        store=$(mktemp -d)
        cleanups+=("rm -rf '$store'")
        printf '[storage]\ndriver = "vfs"\ngraphroot = "%s"\nrunroot = "%s"\n' "$store/storage" "$store/run" \
            >"$store/storage.conf"
        CONTAINERS_STORAGE_CONF=$store/storage.conf run_guide_block "$command"
        other=(podman --root "$store/storage" --runroot "$store/run" --storage-driver vfs)
        expect_eq "$("${other[@]}" image inspect --format '{{.Id}}' "localhost/mytools:$version")" \
            "$(podman image inspect --format '{{.Id}}' "$image-$native")" "the ID of localhost/mytools:$version after: $command"
    done <<<"$block"
    ;;
guide_registry)
    # The guide's commands for a plain-HTTP registry on this machine, as
    # written but for the port: that of the row's registry in place of 5000.
    # The digest they print is the build's.
    archive=build-image/mytools-$version.oci.tar
    [[ -e $archive ]] || skip "no archive $archive (platforms/image saves it)"
    start_registry
    block=$(guide_block guide_registry 1)
    [[ $block == *127.0.0.1:5000/* ]] || fail "the guide's registry block names no 127.0.0.1:5000"
    run_guide_block "${block//127.0.0.1:5000\//127.0.0.1:$port/}"
    digest=$(cat "build-image/mytools-$version.digest")
    grep -qxF "$digest" "$block_out" || fail "the guide's digest command did not print the build's digest $digest"
    stop_registry
    ;;
guide_systemd)
    # The guide's systemctl commands and drop-ins, as written, in the booted
    # machine: the unit enabled, and each drop-in's quota taken by the unit
    # or the slice that it is for.
    boot_machine
    run_guide_block "$(guide_block guide_systemd 1)" in_machine
    expect_eq "$(in_machine systemctl is-enabled mytools.service || true)" enabled "mytools.service after the guide's enable"
    expect_eq "$(in_machine systemctl is-active mytools.service mytools@{1..4}.service | sort -u | paste -sd' ')" \
        inactive "the units after the guide's stop of the slice"
    run_guide_block "$(guide_block guide_systemd 2)" in_machine
    expect_eq "$(in_machine systemctl show --property CPUQuotaPerSecUSec --value mytools.service)" 500ms \
        "mytools.service's quota after the guide's drop-in"
    expect_eq "$(in_machine systemctl is-active mytools.service || true)" active "mytools.service after the guide's restart"
    run_guide_block "$(guide_block guide_systemd 3)" in_machine
    expect_eq "$(in_machine systemctl show --property CPUQuotaPerSecUSec --value mytools.slice)" 500ms \
        "mytools.slice's quota after the guide's drop-in"
    expect_eq "$(in_machine systemctl is-active mytools@{1..4}.service | sort -u | paste -sd' ')" active \
        "mytools@{1..4} after the guide's start"
    ;;
*)
    fail "no row $row"
    ;;
esac
note "passed"
