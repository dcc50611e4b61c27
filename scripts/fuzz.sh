#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the fuzzers with clang (libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs each from its seed corpus, under umockdev-wrapper: the record and stream
# fuzzers for SECONDS each (default 60), the estimator's, which is pure and fast, for half as long,
# so the run takes 2.5 x SECONDS.
# Any crash, sanitizer report, failed check or hang (an input that takes over 10 s) fails the
# run; the input that did it is kept as build-fuzz/artifacts/FUZZER-crash-* (or -timeout-*).
# Each fuzzer's log is build-fuzz/FUZZER.log, and the fuzzers run in build-fuzz/, so that any file
# libFuzzer writes into its working folder (fuzz-N.log of -jobs, for one) stays there.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/deps.sh fuzz

build=build-fuzz
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DAVSYNC_FUZZ=ON \
      -DAVSYNC_SANITIZE=address,undefined,fuzzer-no-link >/dev/null
cmake --build "$build" -j "$(nproc)" --target record_fuzzer stream_fuzzer \
      estimator_fuzzer avsync_fuzz_seeds
"$build/fuzz/avsync_fuzz_seeds" "$build/seeds"
mkdir -p "$build/artifacts"

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
status=0
for name in record stream estimator; do
    time=$seconds
    if [ "$name" = estimator ]; then time=$(((seconds + 1) / 2)); fi
    corpus="$build/corpus/$name"
    mkdir -p "$corpus"
    echo "fuzz.sh: ${name}_fuzzer for $time s"
    (cd "$build" && umockdev-wrapper "fuzz/${name}_fuzzer" -max_total_time="$time" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="artifacts/$name-" "corpus/$name" "seeds/$name" \
        </dev/null 2>&1) | tee "$build/$name.log" | tail -n 25 || status=1
done
exit $status
