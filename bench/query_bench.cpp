// SPDX-License-Identifier: Apache-2.0
/*
 * The host's query against its floor: a copy in this binary that does only what the query must
 * (take an android::Mutex, read the pair, at most one monotonic clock reading, the arithmetic,
 * release). Both run in the same process, interleaved, on one thread and under contention.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <utils/Mutex.h>
#include <utils/Timers.h>

#include <VTAVSync.h>

#include "AllocCounter.h"
#include "ModemContract.h"
#include "Pinned.h"
#include "QueryFloors.h"
#include "Results.h"

namespace avsync_bench {

namespace {

using Pelnora::AVSyncParam;
using Pelnora::VTAVSync;

using avsync_emulator::kPlaybackDelayUs;

constexpr int64_t kModemTimeUs = 5500112;  // an arbitrary modem time, far above the offset

LockedPairFloor gFloor;

inline void floorQuery(long* timestamp) {
    gFloor.query(timestamp);
}

// Both pairs as a handled downlink time report leaves them (|dlTimeUs| known), or as a reset
// does (0). Nothing else writes the library's pair here: no VTAVSync exists in this process.
void setPairs(int64_t dlTimeUs) {
    const nsecs_t now = systemTime(SYSTEM_TIME_MONOTONIC);
    {
        android::Mutex::Autolock lock(Pelnora::g_lockAVsync);
        VTAVSync::mAV = AVSyncParam{now, dlTimeUs};
    }
    gFloor.set(AVSyncParam{now, dlTimeUs});
}

void libraryQuery(long* timestamp) {
    VTAVSync::getDLAudioTimeStamp(timestamp);
}

// One query per iteration. The answer is checked once after the loop: a query that answers 0
// with a time known, or anything else with none, is not measuring the path it claims to.
template <void (*query)(long*)>
void runQueries(benchmark::State& state, int64_t dlTimeUs, bool countAllocations) {
    Pinned pinned(state.thread_index());
    if (state.thread_index() == 0) setPairs(dlTimeUs);
    if (countAllocations) startCountingAll();
    long timestamp = 0;
    for (auto _ : state) {
        query(&timestamp);
        benchmark::DoNotOptimize(timestamp);
    }
    if (countAllocations) {
        const uint64_t allocations = stopCounting();
        state.counters["allocs/query"] =
                static_cast<double>(allocations) / static_cast<double>(state.iterations());
    }
    query(&timestamp);
    const bool right = dlTimeUs == 0 ? timestamp == 0
                                     : timestamp >= dlTimeUs - kPlaybackDelayUs &&
                                               timestamp < dlTimeUs + 3600LL * 1000000;
    if (!right) state.SkipWithError(("wrong answer " + std::to_string(timestamp)).c_str());
    state.SetItemsProcessed(state.iterations());
}

void BM_QueryKnown(benchmark::State& state) {
    runQueries<libraryQuery>(state, kModemTimeUs, true);
}
void BM_FloorKnown(benchmark::State& state) {
    runQueries<floorQuery>(state, kModemTimeUs, false);
}
void BM_QueryUnknown(benchmark::State& state) {
    runQueries<libraryQuery>(state, 0, true);
}
void BM_FloorUnknown(benchmark::State& state) {
    runQueries<floorQuery>(state, 0, false);
}
void BM_QueryContended(benchmark::State& state) {
    runQueries<libraryQuery>(state, kModemTimeUs, false);
}
void BM_FloorContended(benchmark::State& state) {
    runQueries<floorQuery>(state, kModemTimeUs, false);
}

// Under contention a run is long, since how the lock passes settles only after a while.
struct Plan {
    double minSeconds;
    int repetitions;
    double contendedMinSeconds;
    int contendedRepetitions;
};
constexpr Plan kFull{0.1, 20, 0.5, 10};
constexpr Plan kSmoke{0.01, 1, 0.01, 1};

void registerAll(const Plan& plan) {
    for (auto [name, fn] :
         {std::pair{"BM_QueryKnown", BM_QueryKnown}, std::pair{"BM_FloorKnown", BM_FloorKnown},
          std::pair{"BM_QueryUnknown", BM_QueryUnknown},
          std::pair{"BM_FloorUnknown", BM_FloorUnknown}}) {
        benchmark::RegisterBenchmark(name, fn)
                ->MinTime(plan.minSeconds)
                ->Repetitions(plan.repetitions);
    }
    for (auto [name, fn] : {std::pair{"BM_QueryContended", BM_QueryContended},
                            std::pair{"BM_FloorContended", BM_FloorContended}}) {
        benchmark::RegisterBenchmark(name, fn)
                ->Threads(1)
                ->Threads(2)
                ->Threads(4)
                ->Threads(8)
                ->UseRealTime()
                ->MinTime(plan.contendedMinSeconds)
                ->Repetitions(plan.contendedRepetitions);
    }
}

constexpr int kThreadCounts[] = {1, 2, 4, 8};

void printSummary(const Results& results) {
    // Each ratio beside its target, which the run shows and does not enforce.
    const auto ratioRow = [](const char* label, double ratio) {
        printRow(label, ratio, 3,
                 targetNote("target", atMost(kRatioTarget), ratio <= kRatioTarget).c_str());
    };
    printf("\nQuery ratios (library / floor, time per query; targets shown, not enforced)\n");
    ratioRow("query, modem time known",
             results.nanoseconds("BM_QueryKnown") / results.nanoseconds("BM_FloorKnown"));
    ratioRow("query, no modem time known",
             results.nanoseconds("BM_QueryUnknown") / results.nanoseconds("BM_FloorUnknown"));
    for (int threads : kThreadCounts) {
        const std::string label = "query, " + std::to_string(threads) + " thread(s) contending";
        ratioRow(label.c_str(),
                 results.counter("BM_FloorContended", "items_per_second", threads) /
                         results.counter("BM_QueryContended", "items_per_second", threads));
    }

    printf("\nQuery, absolute (%d usable cores)\n", usableCores());
    printRow("query, modem time known", results.nanoseconds("BM_QueryKnown"), 1, "ns");
    printRow("floor, modem time known", results.nanoseconds("BM_FloorKnown"), 1, "ns");
    printRow("query, no modem time known", results.nanoseconds("BM_QueryUnknown"), 1, "ns");
    printRow("floor, no modem time known", results.nanoseconds("BM_FloorUnknown"), 1, "ns");
    for (int threads : kThreadCounts) {
        for (const char* name : {"BM_QueryContended", "BM_FloorContended"}) {
            const double total = results.counter(name, "items_per_second", threads) / 1e6;
            const std::string who = name == std::string("BM_QueryContended") ? "query" : "floor";
            const std::string label = who + ", " + std::to_string(threads) + " thread(s), total";
            printRow(label.c_str(), total, 2, "M/s");
            const std::string each = who + ", " + std::to_string(threads) + " thread(s), each";
            printRow(each.c_str(), total / threads, 2, "M/s");
        }
    }

    printf("\nAllocations (targets shown, not enforced)\n");
    for (auto [label, name] : {std::pair{"per query, modem time known", "BM_QueryKnown"},
                               std::pair{"per query, no modem time known", "BM_QueryUnknown"}}) {
        const double allocations = results.counter(name, "allocs/query");
        printRow(label, allocations, 4, targetNote("target", "0", allocations == 0).c_str());
    }
}

}  // namespace

int runBenchmarks(bool smoke) {
    registerAll(smoke ? kSmoke : kFull);
    Results results;
    benchmark::RunSpecifiedBenchmarks(&results);
    printSummary(results);
    return results.failed() ? 1 : 0;
}

}  // namespace avsync_bench
