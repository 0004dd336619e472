# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# . platforms/lib.sh (from the top of the work tree)
# What the platforms' scripts share, besides scripts/common.sh (which this
# file sources): the table of the platforms and what is read from it, the
# build trees of the cross builds, the --root option of the scripts that
# make a cached root before they use it, and the copy of the work tree that
# a root or a machine is given.

# shellcheck source=scripts/common.sh
. scripts/common.sh

# The platforms, one a line of platforms/table (which says what each
# column holds).
platforms_file=$(dirname "${BASH_SOURCE[0]}")/table

# platform_field ARCH N: the Nth column of ARCH's line of platforms/table;
# fails for an architecture it does not name, or where the column says "-".
platform_field() {
    local value
    value=$(awk -v arch="$1" -v n="$2" '!/^#/ && $1 == arch { print $n }' "$platforms_file")
    [[ -n $value && $value != - ]] || return 1
    echo "$value"
}

# The architectures that Debian 13 releases, this machine's first: the
# image index holds one image of each, and platforms/cross-package builds the
# packages of each other one.
# shellcheck disable=SC2034 # for the scripts that source this file
# (A here-string, not a process substitution: the machines of platforms/test-vm
# have no /dev/fd.)
read -r -a release_architectures <<<"$(awk '!/^#/ && NF { printf "%s ", $1 }' "$platforms_file")"

# oci_platform ARCH: the OCI platform of a Debian architecture's programs.
oci_platform() { platform_field "$1" 3; }

# build_release ARCH: the Debian release whose toolchain, C library and GSL
# build ARCH's static run and cross-built packages.
build_release() { platform_field "$1" 2; }

# machine_release ARCH, machine_qemu ARCH: the release, and the qemu-system
# emulator, of the machine that platforms/test-vm boots for ARCH.
machine_release() { platform_field "$1" 5; }
machine_qemu() { platform_field "$1" 6; }

# gcc_version RELEASE: the major version of RELEASE's default GCC, whose
# runtime and C++ library (libgcc-N-dev, libstdc++-N-dev) its programs link.
gcc_version() {
    case $1 in
    bookworm) echo 12 ;;
    trixie) echo 14 ;;
    *) return 1 ;;
    esac
}

# cross_dir ARCH RELEASE: the build tree of platforms/cross-package and
# platforms/cross-static for ARCH on RELEASE: build-cross-ARCH, with -RELEASE
# for another release than trixie.
cross_dir() {
    if [[ $2 == trixie ]]; then echo "build-cross-$1"; else echo "build-cross-$1-$2"; fi
}

# static_dir ARCH: the directory where platforms/cross-static leaves ARCH's
# static run and the files of its image.
static_dir() { echo "$(cross_dir "$1" "$(build_release "$1")")/static"; }

# root_option USAGE ARG...: for the scripts whose --root makes (or finds in
# the cache) their root and stops there.  Sets root_only to 1 when the first
# ARG is --root, else 0, and args to the ARGs without it; with no ARG left,
# prints USAGE and exits 2.
# shellcheck disable=SC2034 # root_only and args are for the caller
root_option() {
    local usage=$1
    shift
    declare -g root_only=0
    if [[ ${1:-} == --root ]]; then
        declare -g root_only=1
        shift
    fi
    args=("$@")
    if ((${#args[@]} == 0)); then
        echo "usage: $usage" >&2
        exit 2
    fi
}

# copy_work_tree DIR [TAR-OPTION...]: copies the work tree, with its git
# history (unless a TAR-OPTION leaves it out) but without build trees, into
# DIR.  The entries at the top are archived rather than the top directory
# itself, which the build trees made meanwhile by the scripts that CI runs
# beside this one change as it is read (tar would then fail).
copy_work_tree() {
    mkdir -p "$1"
    find . -mindepth 1 -maxdepth 1 ! -name 'build*' -printf '%P\0' |
        tar "${@:2}" --null --files-from=- -cf - | tar -xf - -C "$1"
}
