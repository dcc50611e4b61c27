#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Holds the ABI of libavsync.so (the layout of the class, its vtable, the exported data and every
# type they reach) to the baseline in the tree, avsync/libavsync.abi, with libabigail (Debian:
# abigail-tools). scripts/check-exports.sh holds the names; this holds what they mean: a changed
# field of mAV's type, a changed size of g_fd_name or a new virtual function keeps every name and
# breaks every caller built against the old header.
#
# The baseline describes one build, made here in build-abi/: the library alone, configured with
# nothing but CMAKE_BUILD_TYPE=RelWithDebInfo (-O2 -g, the tree's own flags), by the host's g++,
# with CFLAGS, CXXFLAGS and LDFLAGS of the environment left out. abidw writes it without the build
# folder's path and without source lines, so that moving a comment in a header changes nothing.
#
# Usage: scripts/check-abi.sh [--update]
# --update: rewrites the baseline from this build, for a change of the ABI made on purpose (commit
# it with the change, saying why callers must be rebuilt).
set -euo pipefail
cd "$(dirname "$0")/.."
update=false
case "${1-}" in
    "") ;;
    --update) update=true ;;
    *) echo "usage: $0 [--update]" >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "usage: $0 [--update]" >&2; exit 2; }
bash scripts/deps.sh abi

baseline=avsync/libavsync.abi
unset CFLAGS CXXFLAGS LDFLAGS
rm -rf build-abi
cmake -S . -B build-abi -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
      -DCMAKE_C_COMPILER=gcc -DAVSYNC_TESTS=OFF -DAVSYNC_TOOLS=OFF -DAVSYNC_EXAMPLES=OFF >/dev/null
cmake --build build-abi -j 6 --target avsync >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
abidw --no-corpus-path --no-comp-dir-path --no-show-locs --out-file "$work/libavsync.abi" \
      build-abi/libavsync.so
if $update; then
    cp "$work/libavsync.abi" "$baseline"
    echo "check-abi: $baseline rewritten from build-abi/libavsync.so"
    exit 0
fi
if [ ! -f "$baseline" ]; then
    echo "check-abi: the baseline $baseline is missing (scripts/check-abi.sh --update writes it)" >&2
    exit 1
fi

# abidiff's status is a bit field: 1 an error, 2 a usage error, 4 a change, 8 an incompatible one.
# Any change fails: an added function too, which callers of a newer library may come to need.
status=0
abidiff --no-show-locs "$baseline" "$work/libavsync.abi" >"$work/diff" || status=$?
if [ $status -ne 0 ]; then
    cat "$work/diff" >&2
    if [ $((status & 3)) -ne 0 ]; then
        echo "check-abi: abidiff could not compare (status $status)" >&2
    elif [ $((status & 8)) -ne 0 ]; then
        echo "check-abi: libavsync.so breaks the ABI of $baseline: callers built against it" \
             "would misread the library" >&2
    else
        echo "check-abi: libavsync.so changes the ABI of $baseline; if on purpose, run" \
             "scripts/check-abi.sh --update and say why in the commit" >&2
    fi
    exit 1
fi
echo "check-abi: libavsync.so has the ABI of $baseline"
