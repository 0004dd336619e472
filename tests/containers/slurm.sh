# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# The Slurm cluster of the slurm_ rows of tests/containers.sh, sourced by it
# after tests/containers/lib.sh.  A real cluster on this machine: one
# controller (slurmctld) and two nodes (slurmd -N mytools1 and mytools2, each
# on a port of its own), munge with a key made for the row, run from the
# cached root of platforms/roots.sh's slurm_root (overlaid, so that the root
# stays as it is) in mount, pid, UTS and network namespaces of the row's own:
# the network holds only loopback (with 127.0.0.2 beside 127.0.0.1, which
# Slurm's own address lookups need), so that slurmctld, which listens on
# every address, and the clients reach nothing past the machine.  The nodes
# stand for two machines: each has half of this machine's cores (Slurm's
# CpuSpecList keeps the other half for its daemons, so that the two nodes'
# jobs get cores of their own).  When the row ends, its pid namespace ends
# with it and every process of the cluster with it; then the cgroups that
# Slurm made (slurm_mytools1, slurm_mytools2 under each controller) are
# removed, and the row fails if any of its processes or cgroups is left.
# shellcheck disable=SC2034,SC2154 # the state the rows and lib.sh's helpers share

slurm_nodes=(mytools1 mytools2)

# slurm_row ARG...: runs this script again, with ARG, inside the cluster's
# namespaces, then clears what Slurm left and checks that nothing is left.
slurm_row() {
    local root work status=0
    command -v unshare >/dev/null || skip "no unshare"
    root=$(slurm_root) || fail "no Slurm root (platforms/roots.sh's slurm_root)"
    work=$(mktemp -d)
    MYTOOLS_SLURM_ROOT=$root MYTOOLS_SLURM_WORK=$work \
        unshare --mount --propagation private --net --pid --uts --fork --mount-proc "$0" "$@" ||
        status=$?
    slurm_cgroups_gone || status=1
    if [[ -s $work/ended ]]; then
        note "the cluster's processes and cgroups gone $(($(now_ms) - $(cat "$work/ended"))) ms after the row's end"
    fi
    rm -rf --one-file-system "$work"
    return "$status"
}

# slurm_cgroups: the cgroups that the cluster's nodes made, one a line.
slurm_cgroups() {
    local node
    for node in "${slurm_nodes[@]}"; do
        find /sys/fs/cgroup -maxdepth 2 -type d -name "slurm_$node" 2>/dev/null
    done
}

# slurm_cgroups_gone: removes the cgroups the nodes made, innermost first
# (they are empty once the cluster's processes have ended), and fails,
# naming them, where one is left.
slurm_cgroups_gone() {
    local dir left
    for dir in $(slurm_cgroups); do find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || :; done
    left=$(slurm_cgroups)
    [[ -z $left ]] || {
        echo "FAILED: the cluster left the cgroups $left" >&2
        return 1
    }
}

# cluster_start: makes the cluster and starts it, with the recipe's settings
# (deploy/README.md), and waits until both nodes are idle; where the row set
# with_accounting, with an accounting daemon (slurmdbd) and its database
# (MariaDB, on a socket alone) as well.  Sets r to the cluster's root and
# notes how long the start took.
cluster_start() {
    local proctrack=proctrack/cgroup task=task/cgroup,task/affinity layer=$MYTOOLS_SLURM_WORK
    local cores half since
    [[ -n ${MYTOOLS_SLURM_ROOT:-} ]] || fail "cluster_start outside the cluster's namespaces"
    cores=$(nproc)
    half=$((cores / 2))
    ((half >= 2)) || fail "the cluster's two nodes need two cores each: this machine has $cores"
    ip link set lo up
    ip addr add 127.0.0.2/8 dev lo
    hostname mytools-cluster
    mkdir -p "$layer/upper" "$layer/work" "$layer/root"
    mount -t overlay overlay -o "lowerdir=$MYTOOLS_SLURM_ROOT,upperdir=$layer/upper,workdir=$layer/work" "$layer/root"
    r=$layer/root
    mount --rbind /dev "$r/dev"
    mount -t proc proc "$r/proc"
    mount --rbind /sys "$r/sys"
    mount -t tmpfs tmpfs "$r/run"
    mkdir -p "$r/run/slurm" "$r/run/munge"
    # run on the nodes' PATH, as a site installs it.
    install -m 0755 "${RUN:?RUN names the run to put on the nodes}" "$r/usr/local/bin/run"
    echo "127.0.0.1 localhost mytools-cluster" >"$r/etc/hosts"
    dd if=/dev/urandom of="$r/etc/munge/munge.key" bs=1024 count=1 status=none
    chroot "$r" chown munge:munge /etc/munge/munge.key /run/munge
    chmod 0400 "$r/etc/munge/munge.key"
    # The recipe's settings, and the test's own: every file in /run/slurm,
    # the nodes on loopback, half of the cores each.
    cat >"$r/etc/slurm/slurm.conf" <<CONF
ClusterName=mytools-test
SlurmctldHost=mytools-cluster(127.0.0.1)
SlurmctldPort=16817
AuthType=auth/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=/run/slurm/ctld
SlurmdSpoolDir=/run/slurm/%n
SlurmctldPidFile=/run/slurm/ctld.pid
SlurmdPidFile=/run/slurm/%n.pid
SlurmctldLogFile=/run/slurm/ctld.log
SlurmdLogFile=/run/slurm/%n.log
ProctrackType=$proctrack
TaskPlugin=$task
JobAcctGatherType=jobacct_gather/cgroup
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MpiDefault=none
SlurmdParameters=config_overrides
NodeName=mytools1 NodeHostname=mytools-cluster NodeAddr=127.0.0.1 Port=16818 CPUs=$((2 * half)) CpuSpecList=$half-$((2 * half - 1))
NodeName=mytools2 NodeHostname=mytools-cluster NodeAddr=127.0.0.1 Port=16819 CPUs=$((2 * half)) CpuSpecList=0-$((half - 1))
PartitionName=load Nodes=mytools[1-2] Default=YES MaxTime=INFINITE State=UP
CONF
    echo "ConstrainCores=yes" >"$r/etc/slurm/cgroup.conf"
    since=$(now_ms)
    chroot "$r" runuser -u munge -- munged
    if [[ -n ${with_accounting:-} ]]; then start_accounting; fi
    chroot "$r" slurmctld -i
    for node in "${slurm_nodes[@]}"; do chroot "$r" slurmd -N "$node"; done
    wait_for 20000 "both nodes idle" nodes_idle
    note "the cluster ($proctrack, $task) up after $(($(now_ms) - since)) ms, $half cores a node"
}

# start_accounting: starts the cluster's database and accounting daemon,
# and points the controller at them.
start_accounting() {
    mkdir -p "$r/run/mysqld"
    chroot "$r" chown mysql:mysql /run/mysqld
    chroot "$r" mariadb-install-db --user=mysql --datadir=/run/mysql --skip-test-db >/dev/null 2>&1 ||
        fail "mariadb-install-db failed"
    chroot "$r" runuser -u mysql -- mariadbd --datadir=/run/mysql --skip-networking \
        --socket=/run/mysqld/mysqld.sock >"$MYTOOLS_SLURM_WORK/mariadb.log" 2>&1 &
    wait_for 20000 "the database's socket" test -S "$r/run/mysqld/mysqld.sock"
    cat >"$r/etc/slurm/slurmdbd.conf" <<CONF
AuthType=auth/munge
DbdHost=mytools-cluster
DbdAddr=127.0.0.1
DbdPort=16820
SlurmUser=root
StorageType=accounting_storage/mysql
StorageHost=localhost
StorageUser=root
StorageLoc=slurm_acct_db
PidFile=/run/slurm/dbd.pid
LogFile=/run/slurm/dbd.log
CONF
    chmod 0600 "$r/etc/slurm/slurmdbd.conf"
    cat >>"$r/etc/slurm/slurm.conf" <<CONF
AccountingStorageType=accounting_storage/slurmdbd
AccountingStorageHost=127.0.0.1
AccountingStoragePort=16820
CONF
    chroot "$r" slurmdbd
    wait_for 20000 "the accounting daemon" in_cluster sacctmgr -i add cluster mytools-test
}

# in_cluster COMMAND [ARG...]: runs COMMAND in the cluster's root, as a
# user of its clients would.
in_cluster() { chroot "$r" "$@"; }

# nodes_idle: succeeds when both nodes are idle.
nodes_idle() {
    wait_detail=$(in_cluster sinfo -h -N -o '%N %T' 2>&1 | paste -sd' ')
    [[ $(in_cluster sinfo -h -o '%T %D' 2>/dev/null) == "idle 2" ]]
}

# steps: the pids of the job steps' daemons (slurmstepd), under which the
# tasks run.
steps() { pgrep -x slurmstepd | paste -sd' '; }

# wait_pairs: waits until a pair spins on each node, and sets pair to their
# four processes.
wait_pairs() {
    local entry
    wait_for 20000 "a pair spinning on each node" pairs_spinning
    declare -gA node_at=()
    for entry in "${pair[@]}"; do node_at[$entry]=$(node_of "${entry%:*}"); done
}
pairs_spinning() {
    local tops
    tops=$(steps)
    [[ -n $tops ]] || return 1
    pair_found "$tops" run spinning 4
}

# job_gone: succeeds when the queue holds no job named load.
job_gone() {
    wait_detail=$(in_cluster squeue -h --name=load 2>&1)
    [[ -z $wait_detail ]]
}

# cores_of PID: the cores PID may run on.
cores_of() { awk '/^Cpus_allowed_list:/ { print $2 }' "/proc/$1/status"; }

# expect_each_share LOW HIGH WHAT: each process of the pair used more than
# LOW and at most HIGH of a core over the window.
expect_each_share() {
    local each
    measure "$window"
    note "$3: each process over ${window} s: ${shares[*]} of a core ($share in all); cores: $(for each in "${pair[@]}"; do cores_of "${each%:*}"; done | paste -sd' ')"
    for each in "${shares[@]}"; do
        awk -v v="$each" -v lo="$1" -v hi="$2" 'BEGIN { exit !(v > lo && v <= hi) }' ||
            fail "$3: a process used $each of a core, not more than $1 and at most $2"
    done
}

# node_of PID: the node whose job PID runs in (from its cpuset cgroup).
node_of() { sed -n 's|^[0-9]*:cpuset:/slurm_\([^/]*\)/.*|\1|p' "/proc/$1/cgroup"; }

# comm_of_parent PID: the name of PID's parent.
comm_of_parent() {
    stat_fields "$1" || return 0
    cat "/proc/${fields[1]}/comm" 2>/dev/null || :
}

# cpu_count LIST: how many cores a list such as 0-1,4 names.
cpu_count() {
    tr ',' '\n' <<<"$1" | awk -F- '{ n += NF == 2 ? $2 - $1 + 1 : 1 } END { print n }'
}

# watch_ends SINCE LIMIT_MS: waits until every process of the pair has
# ended, and sets ends[NODE] to the time (ms) each node's last one ended;
# gives up LIMIT_MS after SINCE.
declare -A ends ended_at
watch_ends() {
    local entry node
    ended_at=()
    wait_for -s "$1" -e 0.01 "$2" "the end of both pairs" pairs_ended
    ends=()
    for entry in "${pair[@]}"; do
        node=${node_at[$entry]}
        if ((ended_at[$entry] > ${ends[$node]:-0})); then ends[$node]=${ended_at[$entry]}; fi
    done
}
# pairs_ended: notes when each process of the pair is first seen ended, and
# succeeds once all have.
pairs_ended() {
    local entry still=()
    for entry in "${pair[@]}"; do
        if [[ -n $(left "$entry") ]]; then
            still+=("$entry")
        elif [[ -z ${ended_at[$entry]:-} ]]; then
            ended_at[$entry]=$(now_ms)
        fi
    done
    wait_detail="still running: ${still[*]}"
    ((${#still[@]} == 0))
}

# pair_seconds: the processor seconds of the pair's processes, all together.
pair_seconds() {
    local entry ticks=0
    for entry in "${pair[@]}"; do ticks=$((ticks + $(processor_ticks "${entry%:*}" || echo 0))); done
    awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", t / hz }'
}

# sacct_lists JOB: succeeds when sacct lists JOB's first step.
sacct_lists() { [[ -n $(in_cluster sacct --noheader -j "$1.0" -o JobID 2>/dev/null) ]]; }

# duration_seconds: the seconds of Slurm's durations on standard input
# ([D-][HH:]MM:SS[.mmm], one a line), summed.
duration_seconds() {
    awk 'NF {
            days = 0; rest = $0
            if (sub(/^[0-9]+-/, "", rest)) days = substr($0, 1, index($0, "-") - 1)
            n = split(rest, f, ":"); s = 0
            for (i = 1; i <= n; i++) s = s * 60 + f[i]
            t += s + days * 86400
        }
        END { printf "%.1f", t }'
}

# sstat_cpu_seconds: the processor seconds in sstat's TRESUsageInTot lines
# (cpu=DURATION), summed.
sstat_cpu_seconds() { sed -n 's/.*cpu=\([0-9:.-]*\).*/\1/p' | duration_seconds; }

# expect_near GOT WANT WHAT: GOT is within a fifth of WANT.
expect_near() {
    awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= 0.8 * b && a <= 1.2 * b) }' ||
        fail "$3: $1, not within a fifth of $2"
}
