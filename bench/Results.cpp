// SPDX-License-Identifier: Apache-2.0
#include "Results.h"

#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace avsync_bench {

// Error runs are not kept, so a benchmark whose runs all failed is later found as missing.
// function_name lacks suffixes such as "/threads:4", so the thread count is the key's second half.
void Results::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        const Key key{run.run_name.function_name, static_cast<int>(run.threads)};
        if (run.error_occurred) {
            mFailed = true;
        } else if (run.run_type == Run::RT_Aggregate) {
            // Other aggregates, such as the mean, are printed below but not kept.
            if (run.aggregate_name == "median") mMedians[key] = run;
        } else {
            mRuns[key].push_back(run);
        }
    }
    ConsoleReporter::ReportRuns(runs);
}

// The pointer leads into this object's maps; a later ReportRuns may overwrite or move what it
// points at, so use it before more benchmarks run.
const benchmark::BenchmarkReporter::Run* Results::find(const std::string& name, int threads) const {
    const Key key{name, threads};
    auto median = mMedians.find(key);
    if (median != mMedians.end()) return &median->second;
    // Without aggregates (a single repetition, or aggregates not reported): the middle run by time.
    auto runs = mRuns.find(key);
    if (runs == mRuns.end() || runs->second.empty()) return nullptr;
    std::vector<const Run*> sorted;
    for (const Run& run : runs->second) sorted.push_back(&run);
    std::sort(sorted.begin(), sorted.end(), [](const Run* a, const Run* b) {
        return a->GetAdjustedRealTime() < b->GetAdjustedRealTime();
    });
    // With an even count this is the slower of the middle two: of 4 runs, index 2.
    return sorted[sorted.size() / 2];
}

double Results::nanoseconds(const std::string& name, int threads) const {
    const Run* run = find(name, threads);
    if (run == nullptr) return std::nan("");
    // The adjusted time is in the run's own unit: 2.5 us gives 2.5 * 1e9 / 1e6 = 2500 ns.
    return run->GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
           benchmark::GetTimeUnitMultiplier(run->time_unit);
}

// Without a median, find picks the middle run by real time, whose CPU time need not be the middle
// one.
double Results::cpuNanoseconds(const std::string& name, int threads) const {
    const Run* run = find(name, threads);
    if (run == nullptr) return std::nan("");
    return run->GetAdjustedCPUTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
           benchmark::GetTimeUnitMultiplier(run->time_unit);
}

double Results::counter(const std::string& name, const std::string& counter, int threads) const {
    const Run* run = find(name, threads);
    if (run == nullptr) return std::nan("");
    auto value = run->counters.find(counter);
    return value == run->counters.end() ? std::nan("") : value->second.value;
}

// Must run before the benchmark library checks the arguments, as it would reject the flag. The
// rest move down in place, in order.
bool takeSmokeFlag(int* argc, char** argv) {
    bool smoke = false;
    int kept = 0;
    for (int i = 0; i < *argc; i++) {
        if (strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    // In bounds even when nothing was removed: kept is then the old argc, where the terminating
    // null already stands.
    argv[kept] = nullptr;
    *argc = kept;
    return smoke;
}

int usableCores() {
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof(mask), &mask) != 0) {
        // Counts the CPUs online, which may include some this process may not use.
        return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    }
    return CPU_COUNT(&mask);
}

void printRow(const char* label, double value, int decimals, const char* unit) {
    // The unit is dropped too, so a note passed in its place never calls a missing figure missed.
    if (std::isnan(value)) {
        printf("  %-44s %12s\n", label, "n/a");
    } else {
        printf("  %-44s %12.*f %s\n", label, decimals, value, unit);
    }
}

std::string targetNote(const char* what, const std::string& target, bool met) {
    return std::string("(") + what + " " + target + ": " + (met ? "met" : "MISSED, shown only") +
           ")";
}

namespace {

// Always two decimals: 1.1 with "<=" gives "<= 1.10".
std::string bound(const char* relation, double value) {
    char text[32];
    snprintf(text, sizeof(text), "%s %.2f", relation, value);
    return text;
}

}  // namespace

std::string atMost(double value) {
    return bound("<=", value);
}

std::string atLeast(double value) {
    return bound(">=", value);
}

}  // namespace avsync_bench
