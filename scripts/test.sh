#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds, and runs every test against the emulated modem.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh sim
bash scripts/build.sh
cd build
ctest -j "$(nproc)" --output-on-failure --timeout 300
