# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# . platforms/roots.sh (from the top of the work tree)
# Debian roots for checks on other releases and architectures, made with
# mmdebstrap and cached, and the means to run in them: for the scripts that
# use them.  Needs root, mmdebstrap, unshare and overlayfs.

roots_cache=${XDG_CACHE_HOME:-$HOME/.cache}/mytools/roots
roots_mirror=http://deb.debian.org/debian
roots_security=http://deb.debian.org/debian-security
# What runs inside the namespaces these functions make.
roots_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/namespaced
# The hooks that the callers hand to mmdebstrap, each a file that it runs
# with the root's directory.
# shellcheck disable=SC2034 # for the scripts that source this file
roots_hooks=${roots_scripts%/*}/hooks

# cached_root NAME SUITE [MMDEBSTRAP-OPTION...]: prints the directory of a
# root of SUITE made with mmdebstrap from Debian's archive, kept in the cache
# and made anew when a week old or when the options change (a hook given as
# the path of a file counts by its name and what the file holds, not by
# where this work tree is).  roots_mirrors,
# when set, names its archives in place of roots_mirror alone (mmdebstrap's
# MIRROR arguments; they count as options).  For a root of
# another architecture, roots_binfmt names the binfmt.d file of the qemu-user
# interpreter that runs its package scripts.  One caller at a time makes or
# checks a root (CI makes some side by side, and two may need the same one).
roots_binfmt=
cached_root() {
    local name=$1 dir=$roots_cache/$1 stamp=$roots_cache/$1.options lock
    shift
    local mirrors=("$roots_mirror")
    if [[ -n ${roots_mirrors[*]:-} ]]; then mirrors=("${roots_mirrors[@]}"); fi
    local arg stamped=()
    for arg in "$@" "${mirrors[@]}"; do
        if [[ $arg == --*-hook=/* && -f ${arg#*=} ]]; then
            arg="${arg%%=*}=${arg##*/}@sha256:$(sha256sum <"${arg#*=}" | cut -d' ' -f1)"
        fi
        stamped+=("$arg")
    done
    local options="${stamped[*]}"
    mkdir -p "$roots_cache"
    exec {lock}>"$roots_cache/$name.lock"
    flock "$lock"
    if [[ ! -d $dir || $(cat "$stamp" 2>/dev/null) != "$options" ||
        -z $(find "$stamp" -mtime -7 2>/dev/null) ]]; then
        echo "== making the root $name (mmdebstrap $options)" >&2
        rm -rf --one-file-system "$dir" "$dir.new"
        # mmdebstrap mounts /proc, /sys and /dev in the root while it works.
        # In a mount namespace of its own those mounts end with it, even when
        # it is killed, rather than stay behind and fail the next try.
        local private=(unshare --mount --propagation private)
        if [[ -n $roots_binfmt ]]; then private=(with_binfmt "$roots_binfmt"); fi
        "${private[@]}" mmdebstrap --quiet --variant=minbase "${@:2}" "$1" "$dir.new" "${mirrors[@]}" >&2 || return 1
        mv "$dir.new" "$dir" && echo "$options" >"$stamp" || return 1
    fi
    exec {lock}>&-
    echo "$dir"
}

# root_tarball NAME: prints the name of a tarball of the root NAME that
# cached_root made, kept beside it as NAME.tar and made anew when the root's
# stamp (NAME.options, which cached_root writes each time it has made the
# root) is newer: for a tool that unpacks a root of its own from one
# (autopkgtest-virt-unshare, for scripts/check-packages).  It holds the
# root's lock meanwhile, the one cached_root takes, so that the root is not
# made anew while it is read.
# The device files are left out (autopkgtest-virt-unshare leaves /dev out
# when it unpacks, and makes its own).
root_tarball() {
    local name=$1 root=$roots_cache/$1 tarball=$roots_cache/$1.tar lock
    exec {lock}>"$roots_cache/$name.lock"
    flock "$lock"
    if [[ ! -f $tarball || $roots_cache/$name.options -nt $tarball ]]; then
        echo "== making the tarball $tarball" >&2
        if ! tar --create --file="$tarball.new" --directory="$root" --one-file-system \
            --numeric-owner --exclude='./dev/*' .; then
            rm -f "$tarball.new"
            return 1
        fi
        mv "$tarball.new" "$tarball" || return 1
    fi
    exec {lock}>&-
    echo "$tarball"
}

# run_in_root ROOT SRC COMMAND [ARG...]: runs COMMAND (a program of ROOT's,
# such as sh with a script of SRC's) as root in ROOT, with SRC at /src.
# ROOT stays as it was: the command writes to an overlay
# that is thrown away, except under /src.  It runs in mount and pid
# namespaces of its own, with /dev, a /proc of its own and the host's
# resolv.conf, so that nothing stays mounted or running afterwards.
run_in_root() {
    local layer status=0
    layer=$(mktemp -d)
    mkdir "$layer/upper" "$layer/work" "$layer/root"
    unshare --mount --propagation private --pid --fork /bin/sh "$roots_scripts/run-in-root" \
        "$1" "$layer" "$2" "${@:3}" || status=$?
    rm -rf --one-file-system "$layer"
    return "$status"
}

# with_binfmt CONF COMMAND [ARG...]: runs COMMAND (a program) with the
# interpreter that the binfmt.d file CONF names running the programs it
# matches: registered for the command where it is not registered already,
# and unregistered after.  binfmt_misc is mounted for it in a mount namespace
# of its own (entries hold for the whole machine, but newer kernels drop them
# when the file system's last mount goes, so it stays mounted meanwhile).
with_binfmt() {
    unshare --mount --propagation private /bin/sh "$roots_scripts/with-binfmt" "$@"
}

# binfmt_conf ARCH: the binfmt.d file of the qemu-user interpreter that runs
# ARCH's programs (Debian's architecture names).  qemu-user-static gives none
# for i386 on amd64, whose kernels mostly run i386's programs themselves;
# this project's own, platforms/binfmt/qemu-i386.conf, serves a kernel that
# does not.
binfmt_conf() {
    local name
    name=$(qemu_name "$1") || return 1
    if [[ $name == i386 && ! -e /usr/lib/binfmt.d/qemu-i386.conf ]]; then
        echo "$PWD/platforms/binfmt/qemu-i386.conf"
    else
        echo "/usr/lib/binfmt.d/qemu-$name.conf"
    fi
}

# qemu_user ARCH: the qemu-user emulator (qemu-user-static's) that runs
# ARCH's programs when called with one.
qemu_user() {
    local name
    name=$(qemu_name "$1") || return 1
    echo "/usr/bin/qemu-$name-static"
}

# qemu_name ARCH: qemu-user's name for the Debian architecture ARCH's
# programs (platforms/table).
qemu_name() { platform_field "$1" 4; }

# keep_packages FROM OUT: replaces OUT with the packages FROM holds, and lists
# them.
keep_packages() {
    rm -rf "$2"
    mkdir -p "$2"
    cp "$1"/*.deb "$2"/
    list_packages "$2"
}

# list_packages DIR: lists the packages in DIR, each with its architecture and
# dependencies.
list_packages() {
    for deb in "$1"/*.deb; do
        echo "  $(basename "$deb"): $(dpkg-deb -f "$deb" Architecture) $(dpkg-deb -f "$deb" Depends)"
    done
}

# security_served RELEASE ARCH...: whether Debian's security archive, as
# this machine reaches it, serves RELEASE's packages for every ARCH.
security_served() {
    local arch
    for arch in "${@:2}"; do
        curl -sfI --max-time 20 "$roots_security/dists/$1-security/main/binary-$arch/Packages.xz" \
            >/dev/null || return 1
    done
}

# cross_root ARCH [RELEASE]: prints the directory of a cached root of RELEASE
# (default trixie) for cross-building the packages for the Debian
# architecture ARCH, as a distribution's cross-builder does: this machine's
# architecture with ARCH added (--architectures), holding
# crossbuild-essential-ARCH, the build tools of scripts/packages' groups
# "package" and "lintian" for this machine's architecture, and the
# Build-Depends of the group "cross-host" for ARCH instead (libgsl-dev is not
# Multi-Arch co-installable, hence one root per ARCH).  It also holds ARCH's
# own C library, GCC runtime and C++ library for linking (libc6-dev,
# libgcc-N-dev and libstdc++-N-dev of ARCH, Multi-Arch: same), which the
# release's updates reach, where the cross toolchain's copies of them
# (-ARCH-cross, built from the release's first sources) stay as they were:
# the static run links these (platforms/cross-static).  From Debian's main
# archive with its point releases, and from its security archive where this
# machine is served it for both architectures (a root of two architectures
# needs one version of libc6 for both).  Nothing of ARCH runs while it is
# made.  It also holds ARCH's tini (with tini-static), for ARCH's image.
# For this machine's own architecture it is a root of that one alone.
# Needs scripts/common.sh's packages and platforms/lib.sh's gcc_version.
cross_root() {
    local arch=$1 release=${2:-trixie} architectures both host tools=() gcc roots_mirrors=("$roots_mirror")
    architectures=$(dpkg --print-architecture)
    [[ $arch == "$architectures" ]] || architectures+=",$arch"
    read -ra host <<<"$(packages cross-host)"
    for package in $(packages package lintian); do
        [[ " ${host[*]} " == *" $package "* ]] || tools+=("$package")
    done
    gcc=$(gcc_version "$release") || return 1
    IFS=, read -ra both <<<"$architectures"
    if security_served "$release" "${both[@]}"; then
        roots_mirrors+=("deb $roots_security $release-security main")
    fi
    cached_root "$release-cross-$arch" "$release" --architectures="$architectures" \
        --include="$(printf '%s,' crossbuild-essential-"$arch" "${tools[@]}" "${host[@]/%/:$arch}" \
            "libc6-dev:$arch" "libgcc-$gcc-dev:$arch" "libstdc++-$gcc-dev:$arch" "tini:$arch" |
            sed 's/,$//')"
}

# slurm_root: prints the directory of a cached Debian 12 root that holds
# Slurm's controller, node daemon, clients and accounting daemon
# (slurmctld, slurmd, slurm-client, slurmdbd with mariadb-server for its
# database) and munge, their authentication, with GSL's and the C++
# library's shared objects for a run built on this machine: the cluster of
# the slurm_ rows (tests/containers/slurm.sh) runs its daemons from it, so
# that nothing of Slurm is installed on this machine and no service of it is
# enabled or started here (mmdebstrap's roots start no service).
slurm_root() {
    cached_root bookworm-slurm bookworm \
        --include=slurmctld,slurmd,slurm-client,slurmdbd,mariadb-server,munge,libgsl27,libstdc++6
}
