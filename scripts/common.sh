# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# . scripts/common.sh (from the top of the work tree)
# What several scripts share: the package groups of scripts/packages, the one
# SOURCE_DATE_EPOCH of the packages and the image, and the copy of the
# sources that a package is built from.  The platforms' own share is
# platforms/lib.sh.

# packages GROUP...: the packages of the groups of scripts/packages, one
# line, separated by spaces; the group "package" adds debian/control's
# Build-Depends (debhelper-compat is debhelper's).
packages() {
    local group found words list=()
    for group in "$@"; do
        found=$(awk -v group="$group" '$1 == group { $1 = ""; print; n++ } END { exit n == 0 }' scripts/packages) || {
            echo "no group $group in scripts/packages" >&2
            return 1
        }
        read -r -d '' -a words <<<"$found" || :
        list+=("${words[@]}")
        if [[ $group == package ]]; then
            mapfile -t -O "${#list[@]}" list < <(awk '
                /^Build-Depends:/ { on = 1; sub(/^Build-Depends:/, "") }
                on && /^[^ \t]/ && !/^Build-Depends:/ { on = 0 }
                on { print }' debian/control |
                tr ',' '\n' | sed -e 's/[[(<].*//' -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' \
                    -e 's/^debhelper-compat$/debhelper/' | grep -v '^$')
        fi
    done
    # Each once, in the order first named.
    printf '%s\n' "${list[@]}" | awk '!seen[$0]++' | paste -sd ' '
}

# source_date_epoch: exports SOURCE_DATE_EPOCH, the time that dates every
# file the packages and the image hold: the last commit's time, or outside
# git the time of debian/changelog's top entry (dpkg-buildpackage's own
# choice).  A caller's value is not used, so that any clone of a commit
# builds the same bytes.
source_date_epoch() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
    else
        SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -S Timestamp)
    fi
    export SOURCE_DATE_EPOCH
}

# copy_sources DIR: copies the sources into DIR (which must exist): under
# git, the files it tracks or would track (those that exist); otherwise
# everything but build trees.
copy_sources() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -z --cached --others --exclude-standard |
            while IFS= read -r -d '' file; do
                if [[ -e $file ]]; then printf '%s\0' "$file"; fi
            done |
            tar --null --files-from=- -cf - | tar -xf - -C "$1"
    else
        copy_work_tree "$1" --exclude-vcs
    fi
}
