#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the whole tree and runs every test with AddressSanitizer plus UndefinedBehaviorSanitizer
# (build-asan/), then with ThreadSanitizer (build-tsan/). Any sanitizer report fails the run.
# GCC links the sanitizer runtime statically into each executable, ahead of umockdev's preload.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh fuzz sim

jobs=$(nproc)
# A report ends the process with a failure, which fails its test (and a death test's child).
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"

run_suite() {
    local dir=$1 sanitizers=$2
    echo "sanitize.sh: $sanitizers in $dir"
    cmake -S . -B "$dir" -DAVSYNC_SANITIZE="$sanitizers" >/dev/null
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300)
}

status=0
run_suite build-asan address,undefined || status=1
run_suite build-tsan thread || status=1
exit $status
