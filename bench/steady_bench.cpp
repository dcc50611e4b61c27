// SPDX-License-Identifier: Apache-2.0
/*
 * The steady query beside the latest query and beside both floors, in a live session with the
 * emulated thin modem: idle (a pair and a steady line known, no reports) and while the downlink
 * thread handles a report every 1 ms, at 1 to 16 threads. The goals are ratios of this same run.
 * Runs under umockdev-wrapper.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <utils/StrongPointer.h>
#include <utils/Timers.h>

#include <SteadyLine.h>
#include <VTAVSync.h>

#include "AllocCounter.h"
#include "EmulatedModem.h"
#include "HostEcho.h"
#include "ModemContract.h"
#include "Pinned.h"
#include "QueryFloors.h"
#include "Results.h"
#include "SimModel.h"

namespace avsync_bench {

namespace {

using avsync_emulator::EmulatedModem;
using avsync_emulator::kPlaybackDelayUs;
using avsync_emulator::ModemMode;
using avsync_sim::ModemClock;
using Pelnora::VTAVSync;

constexpr int64_t kIntervalNs = 1000 * 1000;       // a report every 1 ms while reports run
constexpr int64_t kModemOffsetUs = 100 * 1000000;  // the modem's time at the start
constexpr double kModemPpm = 50;                   // the modem's clock against the host's
constexpr double kAnswerBoundUs = 20000;           // further from the modem's time: wrong
constexpr std::chrono::milliseconds kReplyTimeout{3000};

// The goals, and the looser bounds that a run enforces (see checkAll).
constexpr double kOneThreadGoal = 1.15;  // steady / lock-free floor, time per query
constexpr double kScalingGoal = 0.75;    // total at N threads / (N x one thread's)
constexpr int kScalingThreads = 8;       // or the usable cores, if fewer
constexpr double kOneThreadBound = 2.0;
constexpr double kTotalsBound = 0.5;  // steady total / lock-free floor total at N threads

int64_t nowNs() {
    return systemTime(SYSTEM_TIME_MONOTONIC);
}

void sleepUntil(int64_t ns) {
    struct timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

LockedPairFloor gLatestFloor;
SteadyLineFloor gSteadyFloor;

// The modem's side of the session: while switched on, a downlink time report every 1 ms, each
// answered before the next is sent. Each answered report moves both floors too, as the downlink
// thread moves the library's pair and line, so that the floors' readers meet a writer as often
// as the library's readers do.
class ReportFeed {
  public:
    // |fd| is the modem's end of the channel; the feed runs at |nice|, the downlink thread's.
    ReportFeed(int fd, int nice)
        : mFd(fd), mNice(nice), mClock{nowNs(), kModemOffsetUs, kModemPpm} {
        mThread = std::thread(&ReportFeed::run, this);
    }
    ~ReportFeed() {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mStop = true;
        }
        mChanged.notify_all();
        mThread.join();
    }
    ReportFeed(const ReportFeed&) = delete;
    ReportFeed& operator=(const ReportFeed&) = delete;

    // Switches the reports on or off. Returns once a report sent after the call was answered
    // (on) or no report is in flight (off); false once the modem failed.
    bool setSending(bool on) {
        const uint64_t before = mAnswered.load();
        std::unique_lock<std::mutex> lock(mLock);
        mWanted = on;
        mChanged.notify_all();
        mChanged.wait(lock, [&] {
            return !mFailure.empty() || (mSending == on && (!on || mAnswered.load() > before));
        });
        return mFailure.empty();
    }

    uint64_t answered() const { return mAnswered.load(); }
    // The modem's time less the playback delay at |atNs|: what an exact answer would be.
    double truthUs(int64_t atNs) const { return mClock.atUs(atNs) - kPlaybackDelayUs; }
    // Empty while the modem works; else what failed.
    std::string failure() const {
        std::lock_guard<std::mutex> guard(mLock);
        return mFailure;
    }

  private:
    void run() {
        std::unique_lock<std::mutex> lock(mLock);
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), mNice) != 0) {
            fail(std::string("report feed priority: ") + strerror(errno));
            return;
        }
        int64_t next = 0;
        while (!mStop) {
            if (mSending != mWanted) {
                mSending = mWanted;
                next = nowNs();
                mChanged.notify_all();
            }
            if (!mSending) {
                mChanged.wait(lock);
                continue;
            }
            lock.unlock();
            sleepUntil(next);
            const std::string failed = sendOne();
            lock.lock();
            if (!failed.empty()) {
                fail(failed);
                return;
            }
            mChanged.notify_all();
            const int64_t now = nowNs();
            next += kIntervalNs;
            if (next < now - kIntervalNs) next = now;  // a late reply does not start a burst
        }
    }

    // Under mLock.
    void fail(const std::string& what) {
        mFailure = what;
        mSending = false;
        mChanged.notify_all();
    }

    // One report and its reply; empty when the modem got its reply.
    std::string sendOne() {
        const int64_t at = nowNs();
        const int64_t modemUs = static_cast<int64_t>(floor(mClock.atUs(at)));
        if (!avsync_emulator::writeRecord(mFd, avsync_emulator::encodeDLTime(modemUs))) {
            return std::string("modem write: ") + strerror(errno);
        }
        const std::optional<Pelnora::AVSyncMsg> reply =
                avsync_emulator::readRecord(mFd, kReplyTimeout);
        if (!reply) return "no reply within 3 s";
        if (reply->type != Pelnora::AV_MSG_INIT) {
            return "reply of type " + std::to_string(reply->type);
        }
        gLatestFloor.set(Pelnora::AVSyncParam{at, modemUs});
        gSteadyFloor.publish(lineThrough(modemUs, at));
        mAnswered.fetch_add(1);
        return {};
    }

    // The floor's line: through the report's time at the modem clock's own rate.
    Pelnora::SteadyLine lineThrough(int64_t modemUs, int64_t atNs) const {
        Pelnora::SteadyLine line;
        line.known = true;
        line.startNs = atNs;
        line.startModemNs = modemUs * 1000;
        line.endModemNs = line.startModemNs;
        line.slewRate = line.rate = 1.0 + mClock.ppm / 1e6;
        return line;
    }

    const int mFd;
    const int mNice;
    const ModemClock mClock;
    mutable std::mutex mLock;
    std::condition_variable mChanged;
    bool mWanted = false;   // under mLock: what setSending asked for
    bool mSending = false;  // under mLock: what the feed does
    bool mStop = false;     // under mLock
    std::string mFailure;   // under mLock
    std::atomic<uint64_t> mAnswered{0};
    std::thread mThread;
};

ReportFeed* gFeed = nullptr;  // the session's, while the benchmarks run

void steadyQuery(long* timestamp) {
    VTAVSync::getSteadyDLAudioTimeStamp(timestamp);
}
void steadyFloorQuery(long* timestamp) {
    gSteadyFloor.query(timestamp);
}
void latestQuery(long* timestamp) {
    VTAVSync::getDLAudioTimeStamp(timestamp);
}
void latestFloorQuery(long* timestamp) {
    gLatestFloor.query(timestamp);
}

// One query per iteration, with reports running or not. On one thread the thread's allocations
// are counted. The answers are checked outside the timed loop: each must be within 20 ms of the
// modem's time, and a steady answer must not be below the one this thread had before the loop.
template <void (*query)(long*), bool kSteady>
void runQueries(benchmark::State& state, bool reports) {
    Pinned pinned(state.thread_index());
    // Before the loop's start, which every thread waits for. A failed modem is reported after
    // the loop, which every thread must enter.
    if (state.thread_index() == 0) gFeed->setSending(reports);
    const bool one = state.threads() == 1;
    long timestamp = 0;
    query(&timestamp);
    const long before = timestamp;
    const uint64_t answered = gFeed->answered();
    const int64_t startNs = nowNs();
    if (one) startCountingThread(pthread_self());
    for (auto _ : state) {
        query(&timestamp);
        benchmark::DoNotOptimize(timestamp);
    }
    if (one) {
        state.counters["allocs/query"] =
                static_cast<double>(stopCounting()) / static_cast<double>(state.iterations());
    }
    if (reports && state.thread_index() == 0) {
        state.counters["reports/ms"] = static_cast<double>(gFeed->answered() - answered) /
                                       (static_cast<double>(nowNs() - startNs) / 1e6);
    }
    query(&timestamp);
    const double truthUs = gFeed->truthUs(nowNs());
    std::string wrong;
    if (!gFeed->failure().empty()) {
        wrong = "modem: " + gFeed->failure();
    } else if (timestamp == 0 ||
               std::fabs(static_cast<double>(timestamp) - truthUs) > kAnswerBoundUs) {
        wrong = "answer " + std::to_string(timestamp) + " us, modem time less the delay " +
                std::to_string(static_cast<int64_t>(truthUs)) + " us";
    } else if (kSteady && timestamp < before) {
        wrong = "steady answer went back from " + std::to_string(before) + " to " +
                std::to_string(timestamp);
    }
    if (!wrong.empty()) state.SkipWithError(wrong.c_str());
    state.SetItemsProcessed(state.iterations());
}

struct Plan {
    double warmUpSeconds;  // reports before any measurement, so that the rate is fitted
    double oneMinSeconds;  // one thread
    int oneRepetitions;
    double manyMinSeconds;  // more threads
    int manyRepetitions;
    bool smoke;  // figures of a moment: the goals' verdicts mean nothing, the checks hold
};
constexpr Plan kFull{1.0, 0.1, 20, 0.3, 10, false};
// Short, but the check of the totals at several threads takes the median of 5 repetitions: a
// moment when other processes take some of the pinned CPUs falls on one or two of them.
constexpr Plan kSmoke{0.3, 0.02, 3, 0.02, 5, true};

struct QueryKind {
    const char* name;
    const char* label;
    void (*run)(benchmark::State&, bool);
};
constexpr QueryKind kQueries[] = {
        {"BM_Steady", "steady", runQueries<steadyQuery, true>},
        {"BM_SteadyFloor", "lock-free floor", runQueries<steadyFloorQuery, false>},
        {"BM_Latest", "latest", runQueries<latestQuery, false>},
        {"BM_LatestFloor", "locked floor", runQueries<latestFloorQuery, false>},
};
constexpr const char* kPhases[] = {"idle", "reports"};

// 1, 2, 4, 8 and 16 threads, and the usable cores when fewer than the scaling goal's threads.
int scalingThreads() {
    return std::min(kScalingThreads, usableCores());
}
std::vector<int> threadCounts() {
    std::set<int> counts{1, 2, 4, 8, 16, scalingThreads()};
    return {counts.begin(), counts.end()};
}

std::string nameOf(const QueryKind& query, const char* phase) {
    return std::string(query.name) + "/" + phase;
}

void registerAll(const Plan& plan) {
    for (const char* phase : kPhases) {
        const bool reports = strcmp(phase, "reports") == 0;
        for (const QueryKind& query : kQueries) {
            const std::string name = nameOf(query, phase);
            benchmark::RegisterBenchmark(name.c_str(), query.run, reports)
                    ->Threads(1)
                    ->UseRealTime()
                    ->MinTime(plan.oneMinSeconds)
                    ->Repetitions(plan.oneRepetitions);
            benchmark::internal::Benchmark* many =
                    benchmark::RegisterBenchmark(name.c_str(), query.run, reports);
            for (int threads : threadCounts()) {
                if (threads > 1) many->Threads(threads);
            }
            many->UseRealTime()->MinTime(plan.manyMinSeconds)->Repetitions(plan.manyRepetitions);
        }
    }
}

// Total queries a second at |threads| threads.
double total(const Results& r, const std::string& name, int threads) {
    return r.counter(name, "items_per_second", threads);
}

// Time per query on one thread, in CPU time: a moment when another process had the CPU is not
// the query's cost.
double oneThreadRatio(const Results& r, const char* phase) {
    return r.cpuNanoseconds(nameOf(kQueries[0], phase)) /
           r.cpuNanoseconds(nameOf(kQueries[1], phase));
}

double scaling(const Results& r, const std::string& name, int threads) {
    return total(r, name, threads) / (threads * total(r, name, 1));
}

void printGoals(const Results& r, bool smoke) {
    const int n = scalingThreads();
    printf("\nSteady query goals (ratios of this run; shown, not enforced%s)\n",
           smoke ? "; a smoke run: figures of a moment, no measurement" : "");
    for (const char* phase : kPhases) {
        const double ratio = oneThreadRatio(r, phase);
        const std::string label = std::string("steady / lock-free floor, 1 thread, ") + phase;
        const std::string goal =
                targetNote("goal", atMost(kOneThreadGoal), ratio <= kOneThreadGoal);
        printRow(label.c_str(), ratio, 3, goal.c_str());
    }
    for (const char* phase : kPhases) {
        for (const QueryKind* query : {&kQueries[0], &kQueries[1]}) {
            const double ratio = scaling(r, nameOf(*query, phase), n);
            const std::string label = std::string(query->label) + " scaling, " + std::to_string(n) +
                                      " threads, " + phase;
            const std::string goal =
                    query == &kQueries[0]
                            ? targetNote("goal", atLeast(kScalingGoal), ratio >= kScalingGoal)
                            : std::string("(for comparison)");
            printRow(label.c_str(), ratio, 3, goal.c_str());
        }
    }
    printf("  (scaling: total queries/s at %d threads / (%d x one thread's))\n", n, n);
    // The latest query is as it was: it costs what its lock and the clock cost.
    for (const char* phase : kPhases) {
        for (int threads : {1, n}) {
            const double ratio = total(r, nameOf(kQueries[3], phase), threads) /
                                 total(r, nameOf(kQueries[2], phase), threads);
            const std::string label =
                    "latest / locked floor, " + std::to_string(threads) + " thread(s), " + phase;
            printRow(label.c_str(), ratio, 3,
                     targetNote("as before: target", atMost(kRatioTarget), ratio <= kRatioTarget)
                             .c_str());
        }
    }
}

void printRatios(const Results& r) {
    printf("\nQuery ratios by threads (library / its floor, time per query)\n  %-40s", "threads");
    for (int threads : threadCounts()) printf(" %7d", threads);
    printf("\n");
    for (int pair : {0, 2}) {
        for (const char* phase : kPhases) {
            const std::string label = std::string(kQueries[pair].label) + " / " +
                                      kQueries[pair + 1].label + ", " + phase;
            printf("  %-40s", label.c_str());
            for (int threads : threadCounts()) {
                printf(" %7.3f", total(r, nameOf(kQueries[pair + 1], phase), threads) /
                                         total(r, nameOf(kQueries[pair], phase), threads));
            }
            printf("\n");
        }
    }
}

void printAbsolute(const Results& r) {
    printf("\nQueries, absolute (%d usable cores)\n", usableCores());
    printf("  %-26s", "ns per query, 1 thread");
    for (const QueryKind& query : kQueries) printf(" %16s", query.label);
    printf("\n");
    for (const char* phase : kPhases) {
        printf("  %-26s", phase);
        for (const QueryKind& query : kQueries) {
            printf(" %16.1f", r.cpuNanoseconds(nameOf(query, phase)));
        }
        printf("\n");
    }
    for (const char* phase : kPhases) {
        printf("  %-26s", (std::string("M/s total (each), ") + phase).c_str());
        for (const QueryKind& query : kQueries) printf(" %16s", query.label);
        printf("\n");
        for (int threads : threadCounts()) {
            printf("  %-26s", (std::to_string(threads) + " thread(s)").c_str());
            for (const QueryKind& query : kQueries) {
                const double all = total(r, nameOf(query, phase), threads) / 1e6;
                printf(" %7.2f (%6.2f)", all, all / threads);
            }
            printf("\n");
        }
    }
    printf("  reports answered per ms while reports run, by threads:");
    for (int threads : threadCounts()) {
        printf(" %.2f", r.counter(nameOf(kQueries[0], "reports"), "reports/ms", threads));
    }
    printf("\n");

    printf("\nAllocations per query, 1 thread (target 0, enforced among the checks below)\n");
    for (const QueryKind* query : {&kQueries[0], &kQueries[2]}) {
        for (const char* phase : kPhases) {
            const std::string label = std::string(query->label) + ", " + phase;
            printRow(label.c_str(), r.counter(nameOf(*query, phase), "allocs/query"), 4);
        }
    }
}

// What the run enforces. The goals above are figures of a quiet machine; these bounds hold on a
// loaded one and still fail on what breaks the steady query's design: an allocation, a system
// call besides the clock's (several times the floor's cost), or a lock or a shared write on the
// readers' path (the total no longer grows with the threads, as the floor's does).
bool checkAll(const Results& r) {
    printf("\nChecks (enforced; each answer is also checked in its benchmark)\n");
    bool ok = true;
    auto check = [&ok](const std::string& what, double value, bool pass) {
        printf("  %-60s %8.3f  %s\n", what.c_str(), value, pass ? "ok" : "FAILED");
        ok = ok && pass;
    };
    const int n = scalingThreads();
    for (const char* phase : kPhases) {
        const double allocations = r.counter(nameOf(kQueries[0], phase), "allocs/query");
        check(std::string("steady allocations per query, ") + phase + " (= 0)", allocations,
              allocations == 0);
        const double ratio = oneThreadRatio(r, phase);
        check(std::string("steady / lock-free floor, 1 thread, ") + phase + " (<= 2)", ratio,
              ratio <= kOneThreadBound);
        const double totals =
                total(r, nameOf(kQueries[0], phase), n) / total(r, nameOf(kQueries[1], phase), n);
        check("steady / lock-free floor total, " + std::to_string(n) + " threads, " + phase +
                      " (>= 0.5)",
              totals, totals >= kTotalsBound);
    }
    return ok;
}

double loadAverage() {
    double load = std::nan("");
    if (FILE* f = fopen("/proc/loadavg", "re")) {
        if (fscanf(f, "%lf", &load) != 1) load = std::nan("");
        fclose(f);
    }
    return load;
}

int run(const Plan& plan) {
    const double loadBefore = loadAverage();

    // The library logs each report to stderr: with reports every 1 ms, on /dev/null.
    const int savedStderr = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(null);

    Results results;
    {
        // The thin modem's channel is a bare PTY (see the record benchmark).
        EmulatedModem modem(ModemMode::kThin);
        android::sp<VTAVSync> sync = new VTAVSync();
        if (!modem.nextRecord()) throw std::runtime_error("no first local time report");
        while (avsync_emulator::peek(Pelnora::g_poll_cnt) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        {
            ReportFeed feed(modem.fd(), avsync_emulator::downlinkThreadNice());
            gFeed = &feed;
            if (!feed.setSending(true)) throw std::runtime_error("modem: " + feed.failure());
            std::this_thread::sleep_for(std::chrono::duration<double>(plan.warmUpSeconds));
            registerAll(plan);
            benchmark::RunSpecifiedBenchmarks(&results);
            gFeed = nullptr;
        }
        sync.clear();
    }
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);

    printGoals(results, plan.smoke);
    printRatios(results);
    printAbsolute(results);
    const bool checked = checkAll(results);
    printf("\nload average (1 min) before the run %.1f, after it %.1f\n"
           "(the run's own threads count in the second; other processes share the CPUs)\n",
           loadBefore, loadAverage());
    return results.failed() || !checked ? 1 : 0;
}

}  // namespace

int runBenchmarks(bool smoke) {
    return run(smoke ? kSmoke : kFull);
}

}  // namespace avsync_bench
