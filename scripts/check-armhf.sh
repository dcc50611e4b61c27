#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The negative check of a 32-bit build: cross-builds the library for armhf (32-bit ARM, where a
# long is 32 bits) in build-armhf/ and passes only when that build fails, and fails for the one
# reason that it must: the public header's static_assert on the width of long. Any other failure,
# or a build that succeeds, fails the check.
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
message='libavsync is 64-bit only'
errors=$(grep -c 'error:' "$log" || true)
if ! grep -q "VTAVSync.h:.*error: static assertion failed: $message" "$log" || [ "$errors" -ne 1 ]
then
    cat "$log" >&2
    echo "check-armhf: the armhf build failed, but not (only) for the width of long" >&2
    exit 1
fi
grep 'error:' "$log" | sed 's/^/  /'
echo "check-armhf: the armhf build fails at the static_assert on the width of long, as it must"
