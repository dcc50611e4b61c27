#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configures and builds the library, its property layer, the tests and the tools in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build "$@" >/dev/null
cmake --build build -j "$(nproc)"
