#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds, and runs a default session of the modem simulator: the real
# library against an emulated modem, with a summary of how accurate its timestamp is. Arguments go
# to the simulator (see --help), for example --thin for the thin modem. The summary's figures also
# go to build/artifacts/run.json (a --json among the arguments takes its place).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh sim
echo "run.sh: building the simulator in build/"
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target avsync_sim >/dev/null
mkdir -p build/artifacts
exec build/tools/avsync_sim --json=build/artifacts/run.json "$@"
