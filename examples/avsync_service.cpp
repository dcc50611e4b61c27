// SPDX-License-Identifier: Apache-2.0
/*
 * A host service in a few lines: it brings AV sync up, asks for the steady downlink audio
 * timestamp from a few threads at a steady rate, as a video call's renderers would, prints the
 * library's health report and shuts it down cleanly.
 *
 * The rules a caller must follow:
 * - One VTAVSync per process, at most one at a time. All of its state (the channel, the downlink
 *   thread, the reference pair) is process-wide, so a second object would share and then tear
 *   down the first one's channel.
 * - The constructor blocks until the modem is ready: it retries the channel's open every 500 ms,
 *   the modem's readiness every second and its first report every second, and never gives up.
 *   Create the object on a thread that may wait, before the call needs a timestamp.
 * - A renderer asks getSteadyDLAudioTimeStamp: it never waits (no lock) and never goes backwards.
 *   getDLAudioTimeStamp takes g_lockAVsync: never call it with that lock held, it would deadlock.
 *   It waits while the downlink thread handles a record, so do not call it from a thread that
 *   must never block for long either.
 * - An answer of 0 means that no modem time is known yet (before the first report, or after the
 *   modem reset it): skip the sync for that frame, do not use 0 as a time.
 * - Destroy the object before the process ends. The destructor joins the downlink thread, which
 *   notices only after its poll returns: on an idle channel that takes up to 10 s.
 *
 * Usage: avsync_service [--seconds S] [--threads N] [--rate HZ]   (defaults: 3 s, 3 threads,
 * 100 queries a second each; --help lists the ranges). Once synchronised, SIGINT or SIGTERM ends
 * it early and cleanly. It exits 1 when no thread got a modem time or a thread saw the steady
 * clock go backwards, 2 for a usage error.
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <VTAVSync.h>
#include <utils/StrongPointer.h>

#include "OptionTable.h"

namespace {

std::atomic<bool> gStop{false};

struct Options {
    double seconds = 3;
    int threads = 3;
    double rate = 100;  // queries a second, per thread
};

using Row = avsync_tools::OptionRow<Options>;
const std::vector<Row> kTable = {
        {nullptr, nullptr, avsync_tools::Action::kHelp, 0, 0, "Options:"},
        {"seconds", "S", &Options::seconds, 0.001, 1e7, "how long the threads query"},
        {"threads", "N", &Options::threads, 1, 64, "threads that query the steady timestamp",
         nullptr, nullptr, nullptr, true},
        {"rate", "HZ", &Options::rate, 1, 1e6, "queries a second on each thread"},
        {"help", nullptr, avsync_tools::Action::kHelp, 0, 0, "show this help and exit"},
};
const avsync_tools::CommandLine<Options> kCommandLine(
        kTable, {"Brings AV sync up, asks for the steady downlink audio timestamp from a few "
                 "threads\nand shuts it down.\n",
                 "\nExit status: 0 when every thread's answers went forward, 1 when not, 2 for "
                 "a usage\nerror.\n",
                 "", nullptr});

struct Figures {
    long queries = 0;
    long unknown = 0;    // answered 0: no modem time yet
    long latest = 0;     // the latest non-zero answer, us
    long backwards = 0;  // answers below the one before: the steady clock never gives one
};

int64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void sleepUntil(int64_t ns) {
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && !gStop) {
    }
}

// One renderer: a query every period, on an absolute schedule so that the rate does not drift.
void queryAtSteadyRate(const Options& o, int64_t endNs, Figures* f) {
    const int64_t periodNs = static_cast<int64_t>(1e9 / o.rate);
    for (int64_t next = monotonicNs(); !gStop && next < endNs; next += periodNs) {
        sleepUntil(next);
        long timestamp = 0;
        Pelnora::VTAVSync::getSteadyDLAudioTimeStamp(&timestamp);
        f->queries++;
        if (timestamp == 0) {
            f->unknown++;
        } else {
            if (timestamp < f->latest) f->backwards++;
            f->latest = timestamp;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const avsync_tools::Parsed parsed = kCommandLine.parse(argc, argv, &o);
    if (!parsed.run) {
        fputs(parsed.out.c_str(), stdout);
        fputs(parsed.err.c_str(), stderr);
        return parsed.status;
    }
    printf("avsync_service: waiting for the modem\n");
    fflush(stdout);
    // Blocks until the channel is open, the modem is ready and the first report is written.
    android::sp<Pelnora::VTAVSync> sync = new Pelnora::VTAVSync();
    // From here on a signal ends the queries, and the object is still destroyed cleanly. Before,
    // while the constructor waits for the modem, it ends the process as usual.
    struct sigaction stop = {};
    stop.sa_handler = [](int) { gStop = true; };
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    printf("avsync_service: synchronised; %d threads at %g queries/s for %g s\n", o.threads, o.rate,
           o.seconds);
    fflush(stdout);

    const int64_t endNs = monotonicNs() + static_cast<int64_t>(o.seconds * 1e9);
    std::vector<Figures> figures(o.threads);
    std::vector<std::thread> threads;
    for (Figures& f : figures) threads.emplace_back(queryAtSteadyRate, std::cref(o), endNs, &f);
    for (std::thread& t : threads) t.join();
    fflush(stdout);
    Pelnora::VTAVSync::dump(STDOUT_FILENO);

    // The last reference: the destructor stops the downlink thread and closes the channel.
    const int64_t destroyStart = monotonicNs();
    sync.clear();
    const double destroyMs = (monotonicNs() - destroyStart) / 1e6;

    bool synchronised = false;
    long backwards = 0;
    for (size_t i = 0; i < figures.size(); i++) {
        const Figures& f = figures[i];
        backwards += f.backwards;
        printf("thread %zu: %ld queries, %ld before a modem time, latest %ld us, %ld backwards\n",
               i, f.queries, f.unknown, f.latest, f.backwards);
        synchronised = synchronised || f.latest != 0;
    }
    printf("avsync_service: destroyed in %.1f ms\n", destroyMs);
    if (!synchronised) {
        fprintf(stderr, "avsync_service: no modem time was received\n");
        return 1;
    }
    if (backwards != 0) {
        fprintf(stderr, "avsync_service: the steady clock went backwards %ld times\n", backwards);
        return 1;
    }
    return 0;
}
