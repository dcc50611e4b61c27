#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the library, the emulated modem, the simulator and the fuzzers with clang's thread
# safety analysis (-Wthread-safety, warnings are errors) in build-thread-safety/: the lock rule
# written in the code (mAV guarded by g_lockAVsync) is checked by the compiler. The tests read
# mAV without the lock on purpose and are not part of this build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh fuzz sim

build=build-thread-safety
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_CXX_FLAGS="-Wthread-safety" -DAVSYNC_TESTS=OFF -DAVSYNC_TOOLS=ON \
      -DAVSYNC_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
echo "thread-safety.sh: no thread safety warnings"
