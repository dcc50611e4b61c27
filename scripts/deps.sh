#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need; installs nothing when all are
# there. Extra groups: bench, fuzz, sim, soong.
set -euo pipefail

packages=(cmake g++ make pkg-config googletest libgtest-dev
          android-liblog-dev android-libutils-dev umockdev libumockdev-dev)
for group in "$@"; do
    case "$group" in
        bench) packages+=(libbenchmark-dev) ;;
        fuzz) packages+=(clang libclang-rt-14-dev) ;;
        sim) packages+=(gnuplot-nox fonts-dejavu-core) ;;
        soong) packages+=(blueprint-tools mini-soong dpkg-dev) ;;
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
echo "deps.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
