#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the library to a temporary prefix, checks that every relative link of the installed
# README and docs/ resolves there, and builds examples/consumer against that installed copy only,
# once through find_package(avsync) and once through pkg-config, and runs both. The build folder
# (build-install/) is removed before the consumers are built, so that nothing but the prefix can
# serve them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

echo "check-install: build and install to a temporary prefix"
rm -rf build-install
cmake -S . -B build-install -DAVSYNC_TESTS=OFF -DAVSYNC_TOOLS=OFF -DAVSYNC_EXAMPLES=OFF \
      -DCMAKE_INSTALL_PREFIX=/usr/local >/dev/null
cmake --build build-install -j 6 >/dev/null
# Installed elsewhere than configured for: the package must not depend on its configured prefix.
cmake --install build-install --prefix "$prefix" >/dev/null
rm -rf build-install
(cd "$prefix" && find . -type f -o -type l | sort)

fail() {
    echo "check-install: $*" >&2
    exit 1
}
for file in lib/libavsync.so lib/libproperty.so include/avsync/VTAVSync.h \
            include/avsync/cutils/properties.h lib/cmake/avsync/avsyncConfig.cmake \
            lib/pkgconfig/avsync.pc share/doc/avsync/LICENSE; do
    [ -e "$prefix/$file" ] || fail "$file is not installed"
done
# Every relative link of the installed pages (the README and docs/) names an installed file.
docs=$prefix/share/doc/avsync
[ -f "$docs/docs/testing.md" ] || fail "the README's pages (docs/) are not installed"
broken=$(cd "$docs" && find . -name '*.md' | sort | while read -r page; do
    { grep -o '](\([^)]*\))' "$page" || true; } | sed 's/^](\(.*\))$/\1/; s/#.*//' |
        { grep -Ev '^(https?:|mailto:|$)' || true; } | while read -r link; do
            [ -e "$(dirname "$page")/$link" ] || echo "  ${page#./} -> $link"
        done
done)
[ -z "$broken" ] || fail "installed pages link to what is not installed:"$'\n'"$broken"
soname=$(readelf -d "$prefix/lib/libavsync.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libavsync.so ] || fail "SONAME is '$soname', not libavsync.so"

# The consumer's source is copied out, so that it cannot reach the tree either.
cp -r examples/consumer "$work/src"

# Checks that a consumer runs and takes libavsync.so from the prefix.
check_consumer() {
    local binary=$1 how=$2
    "$binary" || fail "the $how consumer failed"
    local used
    used=$(ldd "$binary" | awk '$1 == "libavsync.so" { print $3 }')
    if [ -z "$used" ] || [ "$(readlink -f "$used")" != "$(readlink -f "$prefix/lib/libavsync.so")" ]
    then
        fail "the $how consumer uses '$used', not the installed copy"
    fi
    if grep -rqs "$root" "$binary"; then
        fail "the $how consumer refers to the source tree"
    fi
}

echo "check-install: consumer through find_package(avsync)"
cmake -S "$work/src" -B "$work/find" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/find" -v >"$work/find.log" 2>&1 || { cat "$work/find.log"; exit 1; }
# avsync::avsync brings the platform's header folder and libraries with it.
grep -q -- "-isystem /usr/include/android" "$work/find.log" ||
    fail "avsync::avsync does not carry the platform's include folder"
for lib in liblog libutils; do
    grep -q "android/$lib.so" "$work/find.log" || fail "avsync::avsync does not carry $lib"
done
check_consumer "$work/find/avsync_consumer" find_package

echo "check-install: consumer through pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
echo "  avsync $(pkg-config --modversion avsync): $(pkg-config --cflags --libs avsync)"
# shellcheck disable=SC2046 # the flags are words
g++ -std=c++17 -Wall -Wextra -Werror -o "$work/pc-consumer" "$work/src/consumer.cpp" \
    $(pkg-config --cflags --libs avsync) -Wl,-rpath,"$(pkg-config --variable=libdir avsync)"
check_consumer "$work/pc-consumer" pkg-config

echo "check-install: both consumers built and ran against the installed copy"
