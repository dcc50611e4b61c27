// SPDX-License-Identifier: Apache-2.0
/*
 * The record path over the emulated modem: the modem sends a downlink time report and waits for
 * the 12-byte reply. Three hosts answer on channels of the same kind in the same process, in
 * interleaved rounds: the library, a bare echo, and the echo logging what the library logs. Then
 * the downlink thread's cost with the channel idle and with the modem's end closed.
 * Runs under umockdev-wrapper.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <utils/StrongPointer.h>
#include <utils/Timers.h>

#include <VTAVSync.h>

#include "AllocCounter.h"
#include "EmulatedModem.h"
#include "HostEcho.h"
#include "LibraryLog.h"
#include "ModemContract.h"
#include "Percentile.h"
#include "Results.h"

namespace avsync_bench {

namespace {

using avsync_emulator::EmulatedModem;
using avsync_emulator::HostEcho;
using avsync_emulator::ModemMode;
using Pelnora::AVSyncMsg;

constexpr char kEchoNode[] = "/dev/avsync_echo";
constexpr char kLogEchoNode[] = "/dev/avsync_log_echo";
constexpr uint32_t kInteger = 5;
constexpr uint32_t kFraction = 0x80000000u;
constexpr std::chrono::milliseconds kReplyTimeout{3000};

struct Plan {
    int rounds;    // rounds of each host, interleaved
    int perRound;  // round trips measured in each round
    int warmUp;    // unmeasured round trips before each round
    int idleSeconds;
    int deadSeconds;
};
constexpr Plan kFull{10, 2000, 500, 30, 10};
constexpr Plan kSmoke{2, 200, 50, 1, 2};

// One host on one channel, seen from the modem's end.
struct Host {
    const char* name;
    int fd;              // the modem's end of the host's channel
    bool replyIsReport;  // the library answers with a local time report, an echo with the record
    std::vector<double> samplesUs;
    uint64_t allocations = 0;
    uint64_t handled = 0;
};

// One round trip; returns its time in microseconds.
double roundTrip(const Host& host) {
    const AVSyncMsg report{Pelnora::AV_MSG_DL_TIME, kInteger, kFraction};
    const nsecs_t start = systemTime(SYSTEM_TIME_MONOTONIC);
    if (!avsync_emulator::writeRecord(host.fd, report)) {
        throw std::runtime_error(std::string("modem write: ") + strerror(errno));
    }
    const std::optional<AVSyncMsg> reply = avsync_emulator::readRecord(host.fd, kReplyTimeout);
    const nsecs_t end = systemTime(SYSTEM_TIME_MONOTONIC);
    if (!reply) throw std::runtime_error("no reply within 3 s");
    const int32_t expected = host.replyIsReport ? Pelnora::AV_MSG_INIT : Pelnora::AV_MSG_DL_TIME;
    if (reply->type != expected) {
        throw std::runtime_error("reply of type " + std::to_string(reply->type));
    }
    return static_cast<double>(end - start) / 1000.0;
}

double percentile(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    return avsync_emulator::percentileOfSorted(samples, p);
}

void BM_RoundTrip(benchmark::State& state, Host* host, const Plan& plan) {
    try {
        for (int i = 0; i < plan.warmUp; i++) roundTrip(*host);
        const bool library = host->replyIsReport;
        if (library) startCountingThread(Pelnora::g_pthreadDownlink);
        std::vector<double> round;
        for (auto _ : state) {
            const double us = roundTrip(*host);
            state.SetIterationTime(us / 1e6);
            round.push_back(us);
        }
        if (library) {
            host->allocations += stopCounting();
            host->handled += round.size();
        }
        state.counters["p50_us"] = percentile(round, 0.50);
        state.counters["p99_us"] = percentile(round, 0.99);
        host->samplesUs.insert(host->samplesUs.end(), round.begin(), round.end());
    } catch (const std::exception& e) {
        stopCounting();
        state.SkipWithError(e.what());
    }
}

// Context switches of a thread so far: each time it blocked and woke, or was put aside.
long contextSwitches(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    long total = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            total += atol(line.substr(line.find(':') + 1).c_str());
        }
    }
    return total;
}

double threadCpuMs(pthread_t thread) {
    clockid_t clock;
    struct timespec ts;
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) {
        return std::nan("");
    }
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The downlink thread left alone for |seconds|: its wakeups and CPU time.
void BM_Quiet(benchmark::State& state, int seconds, EmulatedModem* hangUpFirst) {
    if (hangUpFirst) hangUpFirst->hangUp();
    const pid_t tid = avsync_emulator::downlinkThreadId();
    if (tid < 0) {
        state.SkipWithError("no downlink_thread");
        return;
    }
    for (auto _ : state) {
        const long switches = contextSwitches(tid);
        const double cpuMs = threadCpuMs(Pelnora::g_pthreadDownlink);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        state.counters["wakeups"] = static_cast<double>(contextSwitches(tid) - switches);
        state.counters["cpu_ms"] = threadCpuMs(Pelnora::g_pthreadDownlink) - cpuMs;
        state.counters["seconds"] = seconds;
        state.SetIterationTime(seconds);
    }
}

void printRoundTrips(const Host& library, const Host& echo, const Host& logEcho) {
    auto at = [](const Host& host, double p) { return percentile(host.samplesUs, p); };
    printf("\nRecord round trip ratios (library / logging echo; targets shown, not enforced)\n");
    for (auto [label, p] : {std::pair{"p50", 0.50}, std::pair{"p99", 0.99}}) {
        const double ratio = at(library, p) / at(logEcho, p);
        printRow(label, ratio, 3,
                 targetNote("target", atMost(kRatioTarget), ratio <= kRatioTarget).c_str());
    }
    printf("  (library / bare echo: p50 %.3f, p99 %.3f)\n", at(library, 0.50) / at(echo, 0.50),
           at(library, 0.99) / at(echo, 0.99));

    printf("\nRecord round trip, absolute (us, %zu round trips each, %d usable cores)\n",
           library.samplesUs.size(), usableCores());
    printf("  %-16s %10s %10s %10s %10s\n", "", "p50", "p99", "p99.9", "max");
    for (const Host* host : {&library, &logEcho, &echo}) {
        printf("  %-16s %10.1f %10.1f %10.1f %10.1f\n", host->name, at(*host, 0.50),
               at(*host, 0.99), at(*host, 0.999), at(*host, 1.0));
    }
    printf("\nAllocations (targets shown, not enforced)\n");
    const double allocations = library.handled == 0 ? std::nan("")
                                                    : static_cast<double>(library.allocations) /
                                                              static_cast<double>(library.handled);
    printRow("per handled record (downlink thread)", allocations, 4,
             targetNote("target", "0", allocations == 0).c_str());
}

void printQuiet(const Results& results) {
    printf("\nDownlink thread left alone\n");
    for (const char* name : {"BM_IdleChannel", "BM_DeadChannel"}) {
        const double seconds = results.counter(name, "seconds");
        const double wakeups = results.counter(name, "wakeups");
        printf("  %-16s %3.0f s: %4.0f wakeups (%.2f per 10 s, %.2f per s), %.3f ms CPU\n",
               name + 3, seconds, wakeups, wakeups / seconds * 10, wakeups / seconds,
               results.counter(name, "cpu_ms"));
    }
    printf("  (targets, shown, not enforced: idle at most 1 wakeup per 10 s; closed at most about "
           "1 "
           "pass per second)\n");
}

int run(const Plan& plan) {
    // The library and both echoes log to stderr; all measure with it on /dev/null.
    const int savedStderr = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(null);

    Results results;
    {
        // The thin modem's channel is a bare PTY, as the echoes' nodes are. (The ordinary modem's
        // channel carries the state ioctl's handler, which routes every read and write through
        // the emulator's own thread and buries the host's cost under its own.)
        EmulatedModem modem(ModemMode::kThin);
        modem.addNode(kEchoNode);
        modem.addNode(kLogEchoNode);
        android::sp<Pelnora::VTAVSync> sync = new Pelnora::VTAVSync();
        if (!modem.nextRecord()) throw std::runtime_error("no first local time report");
        while (avsync_emulator::peek(Pelnora::g_poll_cnt) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The floors are scheduled as the library is: at the downlink thread's priority.
        const int nice = avsync_emulator::downlinkThreadNice();
        HostEcho echo(kEchoNode, {}, nice);
        HostEcho logEcho(kLogEchoNode,
                         avsync_emulator::loggingLikeTheLibrary(avsync_emulator::kLibraryTag),
                         nice);

        Host library{"library", modem.fd(), true, {}};
        Host bare{"bare echo", modem.fdOf(kEchoNode), false, {}};
        Host logging{"logging echo", modem.fdOf(kLogEchoNode), false, {}};
        const std::pair<const char*, Host*> hosts[] = {
                {"BM_RoundTrip/library", &library},
                {"BM_RoundTrip/echo", &bare},
                {"BM_RoundTrip/logging_echo", &logging},
        };
        for (const auto& [name, host] : hosts) {
            benchmark::RegisterBenchmark(name, BM_RoundTrip, host, plan)
                    ->Iterations(plan.perRound)
                    ->Repetitions(plan.rounds)
                    ->UseManualTime()
                    ->Unit(benchmark::kMicrosecond);
        }
        benchmark::RunSpecifiedBenchmarks(&results);

        // Idle, then closed: the hang-up cannot be undone, so each runs by itself, in order.
        benchmark::ClearRegisteredBenchmarks();
        benchmark::RegisterBenchmark("BM_IdleChannel", BM_Quiet, plan.idleSeconds, nullptr)
                ->Iterations(1)
                ->Repetitions(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        benchmark::RunSpecifiedBenchmarks(&results);
        benchmark::ClearRegisteredBenchmarks();
        benchmark::RegisterBenchmark("BM_DeadChannel", BM_Quiet, plan.deadSeconds, &modem)
                ->Iterations(1)
                ->Repetitions(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        benchmark::RunSpecifiedBenchmarks(&results);

        // With the channel closed the thread pauses a second per pass: the join takes that long.
        sync.clear();
        dup2(savedStderr, STDERR_FILENO);
        printRoundTrips(library, bare, logging);
        printQuiet(results);
    }
    return results.failed() ? 1 : 0;
}

}  // namespace

int runBenchmarks(bool smoke) {
    return run(smoke ? kSmoke : kFull);
}

}  // namespace avsync_bench
