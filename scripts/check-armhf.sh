#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The negative check of a 32-bit build: cross-builds the library for armhf (32-bit ARM, where a
# long is 32 bits) in build-armhf/ and passes only when that build fails, and fails for the one
# reason that it must: the public header's static_assert on the width of long, in every file that
# reports an error. Any other failure, or a build that succeeds, fails the check.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh armhf

build="build-armhf"
log=$build/build.log
echo "check-armhf: configure and build libavsync for armhf in $build/ (must fail)"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake \
      -DAVSYNC_TESTS=OFF -DAVSYNC_TOOLS=OFF -DAVSYNC_EXAMPLES=OFF >/dev/null
if cmake --build "$build" -j 6 --target avsync >"$log" 2>&1; then
    echo "check-armhf: the armhf build of libavsync succeeded; a 32-bit build must not" >&2
    exit 1
fi
# Each of the library's files that includes the header stops there, with that error alone.
message='libavsync is 64-bit only'
errors=$(grep -c 'error:' "$log" || true)
asserts=$(grep -c "VTAVSync.h:.*error: static assertion failed: $message" "$log" || true)
if [ "$asserts" -eq 0 ] || [ "$errors" -ne "$asserts" ]; then
    cat "$log" >&2
    echo "check-armhf: the armhf build failed, but not (only) for the width of long" >&2
    exit 1
fi
grep 'error:' "$log" | sort -u | sed 's/^/  /'
echo "check-armhf: the armhf build fails at the static_assert on the width of long, as it must"
