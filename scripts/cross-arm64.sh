#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The device's ABI: cross-builds the library, the property layer, the example service and the
# device-free tests for arm64 in build-arm64/ (Debian multiarch and its cross compiler), then
# runs the tests and the example under qemu-aarch64.
#
# The tests that need the emulated modem stay on the host: umockdev:arm64 cannot be installed
# beside the host's umockdev. So the example runs without a modem: it must load, resolve the
# platform's arm64 libraries, pick the ordinary modem's channel and retry its open every 500 ms,
# blocked in the constructor as on a device whose modem has not come up; it is stopped after 3 s.
#
# Debian's arm64 libbacktrace (under libutils) needs 7z.so through a RUNPATH to /usr/lib/p7zip,
# where the host's amd64 copy sits. The arm64 7z.so is taken from p7zip-full:arm64, downloaded and
# unpacked into build-arm64/p7zip (not installed: it would replace the host's p7zip-full).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
# May upgrade the host's libc6 to the arm64 packages' version (see deps.sh).
bash scripts/deps.sh cross

build="build-arm64"
mkdir -p "$build/p7zip"
p7zip=$PWD/$build/p7zip
if [ ! -e "$p7zip/usr/lib/p7zip/7z.so" ]; then
    echo "cross-arm64: the arm64 7z.so from p7zip-full:arm64"
    # Stale package lists may no longer name the current version: update them once and retry.
    if ! (cd "$p7zip" && apt-get download -q p7zip-full:arm64 2>/dev/null); then
        apt-get update -q >/dev/null
        (cd "$p7zip" && apt-get download -q p7zip-full:arm64)
    fi
    dpkg-deb -x "$p7zip"/p7zip-full_*_arm64.deb "$p7zip"
fi
libpath=$p7zip/usr/lib/p7zip

echo "cross-arm64: configure and build in $build/"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
      -DAVSYNC_CROSS_LIBRARY_PATH="$libpath" -DAVSYNC_MODEM_TESTS=OFF -DAVSYNC_TOOLS=OFF \
      >/dev/null
cmake --build "$build" -j 6
for binary in libavsync.so libproperty.so examples/avsync_service tests/encoding_test \
              tests/estimator_test tests/property_test; do
    readelf -h "$build/$binary" | grep -q 'Machine:.*AArch64' ||
        { echo "cross-arm64: $binary is not an arm64 binary" >&2; exit 1; }
done

echo "cross-arm64: device-free tests under qemu-aarch64"
(cd "$build" && ctest -j 4 --output-on-failure --timeout 120)

echo "cross-arm64: the example under qemu-aarch64, with no modem, for 3 s"
log=$build/example.log
status=0
timeout 3 qemu-aarch64 -E LD_LIBRARY_PATH="$libpath" "$build/examples/avsync_service" \
    >"$log" 2>&1 || status=$?
retries=$(grep -c 'open dev failed: .*errno=2' "$log" || true)
if [ "$status" -ne 124 ] || [ "$retries" -lt 3 ]; then
    cat "$log" >&2
    echo "cross-arm64: the example did not wait for the channel (status $status," \
         "$retries open retries)" >&2
    exit 1
fi
echo "  loaded and waited for the modem's channel: $retries open retries, stopped at 3 s"
echo "cross-arm64: passed in $(($(date +%s) - start)) s"
