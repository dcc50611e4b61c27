// SPDX-License-Identifier: Apache-2.0
/*
 * The console report, kept: each benchmark's result is found again by its name and thread count
 * once all have run, so that ratios can be taken between runs of the same process.
 */
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace avsync_bench {

class Results : public benchmark::ConsoleReporter {
  public:
    // Plain columns: the output is read in logs and pasted into tables.
    Results() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override;

    // The median over the repetitions of |name| at |threads| threads (or its one run), or nullptr.
    const Run* find(const std::string& name, int threads = 1) const;
    // Real time per iteration in ns, or a counter's value; NaN when the run is missing.
    double nanoseconds(const std::string& name, int threads = 1) const;
    double counter(const std::string& name, const std::string& counter, int threads = 1) const;
    // CPU time per iteration in ns (all threads' CPU time over all their iterations), or NaN.
    // Unlike real time, it leaves out the moments when another process had the CPU.
    double cpuNanoseconds(const std::string& name, int threads = 1) const;

    // True when any benchmark reported an error.
    bool failed() const { return mFailed; }

  private:
    using Key = std::pair<std::string, int>;
    std::map<Key, Run> mMedians;
    std::map<Key, std::vector<Run>> mRuns;
    bool mFailed = false;
};

// Takes "--smoke" (every benchmark for a moment only, to show that it still runs) out of the
// arguments; true when it was there.
bool takeSmokeFlag(int* argc, char** argv);

// What a benchmark binary runs, each binary its own; |smoke| for a run of a moment. The common main
// (BenchMain.cpp) calls it once the arguments are taken and the allocation counter is seen to
// work, and ends the binary with what it returns: 0 when all ran and answered right. An exception
// it throws ends the binary with 1.
int runBenchmarks(bool smoke);

// The CPUs this process may run on (what a run under taskset or in a container really has).
int usableCores();

// Prints "label  value" with the value to |decimals|, or "n/a" when it is NaN.
void printRow(const char* label, double value, int decimals, const char* unit = "");

// The library's time against its floor's, at most (the query and the record round trip).
constexpr double kRatioTarget = 1.10;

// The note beside a figure shown against a target or goal, which a run never enforces (its checks
// are what it enforces): "(target <= 1.10: met)" or "(target <= 1.10: MISSED, shown only)".
std::string targetNote(const char* what, const std::string& target, bool met);
// The text of "<= |value|" or ">= |value|", as the notes show a bound.
std::string atMost(double value);
std::string atLeast(double value);

}  // namespace avsync_bench
