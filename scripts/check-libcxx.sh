#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the library and its device-free tests as the device's compiler does, with clang against
# libc++ (Debian's libc++-dev, libc++abi-dev) and without exceptions, in build-libcxx/, and runs
# those tests. GoogleTest is built first from Debian's sources (googletest) against libc++ too:
# Debian's archives are libstdc++'s.
#
# Debian's liblog and libutils are built against libstdc++, so a process of this build holds both
# standard libraries. That is sound only while no standard library type crosses between the
# library and libutils: after the build, every symbol that libavsync.so takes from libutils must
# name no std:: type, libavsync.so must need libc++ and not libstdc++, and it must reference
# nothing of the exception runtime (throw, catch, the personality routine) that -fno-exceptions
# leaves out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh libcxx

fail() {
    echo "check-libcxx: $*" >&2
    exit 1
}

build=build-libcxx
stdlib="-stdlib=libc++"
gtest=$build/googletest
echo "check-libcxx: GoogleTest against libc++ ($gtest)"
cmake -S /usr/src/googletest -B "$gtest/build" -DCMAKE_C_COMPILER=clang \
      -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$stdlib" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$PWD/$gtest/prefix" >/dev/null
cmake --build "$gtest/build" -j 6 >/dev/null
cmake --install "$gtest/build" >/dev/null

echo "check-libcxx: the library and its device-free tests, clang, libc++, -fno-exceptions"
# Everything without exceptions, as the device builds by default: the library, and the tests
# that include its headers.
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_CXX_FLAGS="$stdlib -fno-exceptions" -DCMAKE_EXE_LINKER_FLAGS="$stdlib" \
      -DCMAKE_SHARED_LINKER_FLAGS="$stdlib" -DCMAKE_PREFIX_PATH="$PWD/$gtest/prefix" \
      -DAVSYNC_MODEM_TESTS=OFF -DAVSYNC_TOOLS=OFF -DAVSYNC_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j 6

lib=$build/libavsync.so
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "check-libcxx: libavsync.so needs" $needed
grep -qx 'libc++.so.1' <<<"$needed" || fail "libavsync.so does not need libc++"
if grep -q 'libstdc++' <<<"$needed"; then
    fail "libavsync.so needs libstdc++"
fi
exception_runtime='__cxa_(throw|allocate_exception|begin_catch|rethrow)|__gxx_personality'
if nm -D --undefined-only "$lib" | grep -E "$exception_runtime"; then
    fail "libavsync.so references the exception runtime above: not built without exceptions"
fi
# What the library takes from libutils, demangled: no standard library type may pass.
utils=$(ls /usr/lib/"$(dpkg-architecture -q DEB_HOST_MULTIARCH)"/android/libutils.so* | head -n 1)
nm -D --defined-only "$utils" | awk '{print $3}' | sort -u >"$build/utils.defined"
nm -D --undefined-only "$lib" | awk '{print $2}' | sed 's/@.*//' | sort -u >"$build/lib.undefined"
comm -12 "$build/utils.defined" "$build/lib.undefined" | c++filt >"$build/from-utils"
echo "check-libcxx: libavsync.so takes from libutils:" $(tr '\n' ';' <"$build/from-utils")
[ -s "$build/from-utils" ] ||
    fail "libavsync.so takes nothing from libutils: the check proves nothing"
if grep -n 'std::' "$build/from-utils"; then
    fail "a standard library type crosses between libavsync.so (libc++) and libutils (libstdc++)"
fi

cd "$build"
ctest -j 6 --output-on-failure --timeout 300
echo "check-libcxx: the library builds with clang, libc++ and -fno-exceptions, and its" \
     "device-free tests pass"
