#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds the benchmarks in build-bench/ and runs them: the host's query
# against its floor; the steady query beside the latest query and both queries' floors, idle and
# with a report every 1 ms, at 1 to 16 threads; the record round trip against two echo floors;
# and the downlink thread's cost on an idle and on a closed channel. Each binary ends with its
# ratios; the query and steady ones also write their figures as JSON into build-bench/artifacts/.
#   --smoke  run each benchmark for a moment only (for CI): shows that they run; their figures
#            are no measurement, but the steady query's checks below still hold
# Exits non-zero when a benchmark fails to run or answers wrong, or when a check of the steady
# query fails: an allocation, more than twice its floor's time on one thread, or less than half
# its floor's total at 8 threads (both floors measured in the same run). Never on a goal's or a
# target's figure: those are shown, each marked met or MISSED, and the run's end says so.
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
for arg in "$@"; do
    case "$arg" in
        --smoke) smoke=1 ;;
        *) echo "bench.sh: unknown argument '$arg'" >&2; exit 2 ;;
    esac
done

bash scripts/deps.sh bench
cmake -S . -B build-bench -DAVSYNC_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target avsync_bench_query avsync_bench_steady \
    avsync_bench_record

# Each binary plans its own runs (--smoke shortens them). Repetitions of the library and of its
# floor are interleaved at random and reduced to their median, so that a noisy moment of the
# machine falls on both alike.
args=(--benchmark_color=false --benchmark_enable_random_interleaving=true
      --benchmark_display_aggregates_only=true)
if [ "$smoke" -eq 1 ]; then args+=(--smoke); fi

# The query and steady figures also go to build-bench/artifacts/NAME.json, to be followed from run
# to run. (The record benchmark runs in three groups, each of which would rewrite the file.)
artifacts=build-bench/artifacts
mkdir -p "$artifacts"
json=(--benchmark_out_format=json)

echo "usable cores: $(nproc)"
status=0
build-bench/bench/avsync_bench_query "${args[@]}" "${json[@]}" \
    --benchmark_out="$artifacts/query.json" </dev/null || status=1
# The emulated modem's devices exist only under umockdev's preload.
umockdev-wrapper build-bench/bench/avsync_bench_steady "${args[@]}" "${json[@]}" \
    --benchmark_out="$artifacts/steady.json" </dev/null || status=1
umockdev-wrapper build-bench/bench/avsync_bench_record "${args[@]}" </dev/null ||
    status=1
echo "Enforced: every benchmark ran and answered right, and the steady query's \"Checks" \
     "(enforced)\". Shown only: every figure beside a target or goal, met or MISSED; a miss" \
     "does not fail the run."
if [ "$smoke" -eq 1 ]; then
    echo "(smoke run: each benchmark ran for a moment only; its figures are no measurement)"
fi
exit "$status"
