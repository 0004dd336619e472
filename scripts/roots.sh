# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# Debian roots for checks on other releases and architectures; sourced by the
# scripts that use them.  Needs root, mmdebstrap, unshare and overlayfs.

roots_cache=${XDG_CACHE_HOME:-$HOME/.cache}/mytools/roots
roots_mirror=http://deb.debian.org/debian

# cached_root NAME SUITE [MMDEBSTRAP-OPTION...]: prints the directory of a
# root of SUITE made with mmdebstrap from Debian's archive, kept in the cache
# and made anew when a week old or when the options change.
cached_root() {
    local name=$1 dir=$roots_cache/$1 stamp=$roots_cache/$1.options
    shift
    local options="$*"
    mkdir -p "$roots_cache"
    if [[ ! -d $dir || $(cat "$stamp" 2>/dev/null) != "$options" ||
        -z $(find "$stamp" -mtime -7 2>/dev/null) ]]; then
        echo "== making the root $name (mmdebstrap $options)" >&2
        rm -rf --one-file-system "$dir" "$dir.new"
        mmdebstrap --quiet --variant=minbase "${@:2}" "$1" "$dir.new" "$roots_mirror" >&2
        mv "$dir.new" "$dir"
        echo "$options" >"$stamp"
    fi
    echo "$dir"
}

# run_in_root ROOT SRC SCRIPT [BINFMT-CONF]: runs SCRIPT with /bin/sh -euc as
# root in ROOT, with SRC at /src.  ROOT stays as it was: the script writes to
# an overlay that is thrown away, except under /src.  It runs in mount and pid
# namespaces of its own, with /dev, a /proc of its own and the host's
# resolv.conf, so that nothing stays mounted or running afterwards.  With a
# binfmt.d file, the interpreter it names runs the programs it matches while
# SCRIPT runs: registered if it is not already, and unregistered afterwards.
run_in_root() {
    local layer status=0
    layer=$(mktemp -d)
    mkdir "$layer/upper" "$layer/work" "$layer/root"
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare --mount --propagation private --pid --fork /bin/sh -euc '
        root=$2/root
        mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/work" "$root"
        mount --rbind /dev "$root/dev"
        mount -t proc proc "$root/proc"
        mkdir -p "$root/src"
        mount --bind "$3" "$root/src"
        cp /etc/resolv.conf "$root/etc/resolv.conf"
        entry=
        if [ -n "$5" ]; then
            binfmt=/proc/sys/fs/binfmt_misc
            mount -t binfmt_misc binfmt_misc "$binfmt"
            name=$(cut -d: -f2 "$5")
            if [ ! -e "$binfmt/$name" ]; then
                cat "$5" >"$binfmt/register"
                entry=$binfmt/$name
            fi
        fi
        status=0
        chroot "$root" /bin/sh -euc "$4" || status=$?
        if [ -n "$entry" ]; then echo -1 >"$entry"; fi
        exit "$status"
    ' run_in_root "$1" "$layer" "$2" "$3" "${4:-}" || status=$?
    rm -rf --one-file-system "$layer"
    return "$status"
}

# copy_work_tree DIR: copies the work tree, with its git history but without
# build trees, into DIR.
copy_work_tree() {
    mkdir -p "$1"
    tar --exclude='./build*' -cf - . | tar -xf - -C "$1"
}

# keep_packages FROM OUT: replaces OUT with the packages FROM holds, and lists
# each with its architecture and dependencies.
keep_packages() {
    rm -rf "$2"
    mkdir -p "$2"
    cp "$1"/*.deb "$2"/
    for deb in "$2"/*.deb; do
        echo "  $(basename "$deb"): $(dpkg-deb -f "$deb" Architecture) $(dpkg-deb -f "$deb" Depends)"
    done
}
