#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the dynamic symbols that libavsync.so and libproperty.so define against the lists kept in
# the tree, avsync/libavsync.symbols and property/libproperty.symbols (demangled, sorted as
# LC_ALL=C sort does, one per line, a name as often as the library defines it: a constructor's
# or destructor's variants demangle alike). Fails naming every symbol that a library defines and
# its list lacks, and every listed symbol that it no longer defines. The linker's markers of the
# data's end are left out: some links export them, none of the library's code defines them.
#
# Usage: scripts/check-exports.sh BUILD_DIR [--sanitized]
# BUILD_DIR holds the two libraries, as a CMake build of the tree leaves them. --sanitized: the
# libraries were built with sanitizers, whose instrumentation defines symbols of its own (ASan's
# __odr_asan.* beside each exported variable); those are left out, everything else is held to the
# lists. The plain build is what the lists describe. NM names the nm to use (a cross build's).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
nm=${NM:-nm}

usage() {
    echo "usage: $0 BUILD_DIR [--sanitized]" >&2
    exit 2
}
[ $# -ge 1 ] && [ $# -le 2 ] || usage
build=$1
sanitized=false
if [ $# -eq 2 ]; then
    [ "$2" = --sanitized ] || usage
    sanitized=true
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C

status=0
check() {
    local lib=$1 list=$2
    local path=$build/$lib
    if [ ! -f "$path" ]; then
        echo "check-exports: $path is missing" >&2
        status=1
        return
    fi
    if [ ! -f "$root/$list" ]; then
        echo "check-exports: the list $list is missing" >&2
        status=1
        return
    fi
    if ! sort -c "$root/$list" 2>/dev/null; then
        echo "check-exports: $list is not sorted (LC_ALL=C sort)" >&2
        status=1
        return
    fi
    # "ADDRESS TYPE NAME", the name demangled; the name may hold spaces.
    "$nm" -D --defined-only -C "$path" >"$work/nm"
    # The linker's markers of the data's end (_edata, _end, __bss_start) are the linker's, not the
    # library's: ld and lld export them from a library linked against libc++ (check-libcxx.sh).
    sed -E 's/^[0-9a-fA-F]+ [A-Za-z] //' "$work/nm" | grep -Evx '_edata|_end|__bss_start' \
        >"$work/names" || true
    if $sanitized; then
        grep -Ev '^(__odr_asan\.|__asan_|__tsan_|__ubsan_|__sanitizer_)' "$work/names" \
            >"$work/kept" || true
        mv "$work/kept" "$work/names"
    fi
    sort "$work/names" >"$work/defined"
    comm -13 "$root/$list" "$work/defined" >"$work/extra"
    comm -23 "$root/$list" "$work/defined" >"$work/missing"
    if [ -s "$work/extra" ] || [ -s "$work/missing" ]; then
        status=1
        if [ -s "$work/extra" ]; then
            echo "check-exports: $lib exports what $list does not list:" >&2
            sed 's/^/  + /' "$work/extra" >&2
        fi
        if [ -s "$work/missing" ]; then
            echo "check-exports: $lib no longer exports what $list lists:" >&2
            sed 's/^/  - /' "$work/missing" >&2
        fi
    else
        echo "check-exports: $lib exports the $(wc -l <"$work/defined") symbols of $list"
    fi
}

check libavsync.so avsync/libavsync.symbols
check libproperty.so property/libproperty.symbols
exit $status
