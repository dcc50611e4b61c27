#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test against the emulated modem.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh sim
bash scripts/build.sh
cd build
ctest -j "$(nproc)" --output-on-failure --timeout 300
