#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages that the build and the tests need; installs nothing when all are
# there. Extra groups: bench, fuzz, sim, soong, cross (arm64 cross build and qemu), armhf (the
# 32-bit ARM build that must fail), abi (the library's ABI against its baseline), libcxx (the
# build with clang and libc++), schema (the simulator's JSON against its schema). A package NAME:ARCH adds ARCH to dpkg's architectures first.
#
# Installing a multiarch library upgrades the host's libc6 packages to the same version as the
# foreign ones (a Debian multiarch rule): expected and harmless.
set -euo pipefail

packages=(cmake g++ make pkg-config googletest libgtest-dev
          android-liblog-dev android-libutils-dev umockdev libumockdev-dev relacy-dev)
for group in "$@"; do
    case "$group" in
        bench) packages+=(libbenchmark-dev) ;;
        fuzz) packages+=(clang libclang-rt-14-dev) ;;
        sim) packages+=(gnuplot-nox fonts-dejavu-core nlohmann-json3-dev) ;;
        soong) packages+=(blueprint-tools mini-soong dpkg-dev) ;;
        cross) packages+=(g++-aarch64-linux-gnu qemu-user dpkg-dev android-liblog-dev:arm64
                          android-libutils-dev:arm64 libgtest-dev:arm64) ;;
        armhf) packages+=(g++-arm-linux-gnueabihf android-liblog-dev:armhf
                          android-libutils-dev:armhf) ;;
        abi) packages+=(abigail-tools) ;;
        libcxx) packages+=(clang libc++-dev libc++abi-dev) ;;
        schema) packages+=(python3-jsonschema) ;;
        *) echo "deps.sh: unknown group '$group'" >&2; exit 2 ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
        missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "deps.sh: run as root to install: ${missing[*]}" >&2
    exit 1
fi
for p in "${missing[@]}"; do
    arch=${p#*:}
    if [ "$arch" != "$p" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        echo "deps.sh: adding the $arch architecture"
        dpkg --add-architecture "$arch"
    fi
done
echo "deps.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
if dpkg --print-foreign-architectures | grep -q .; then
    dpkg-query -W -f='deps.sh: ${Package}:${Architecture} ${Version}\n' 'libc6:*'
fi
