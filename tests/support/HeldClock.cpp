// SPDX-License-Identifier: Apache-2.0
#include "HeldClock.h"

#include <fcntl.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include <VTAVSync.h>
#include <utils/Timers.h>

namespace avsync_test {

namespace {

std::atomic<int64_t> gHoldNs{0};
std::atomic<unsigned> gReadings{0};
std::atomic<int> gEvery{1};

// Written by the downlink thread alone; read by the test at any time.
std::atomic<long> gArrivals{0};
std::atomic<long> gStamps{0};
std::atomic<long> gOthers{0};
std::atomic<long> gChosen{0};  // readings of the kinds held after, counted for |every|
std::atomic<long> gHolds{0};
std::atomic<int64_t> gLongestHoldNs{0};
std::atomic<int64_t> gLastReadingNs{0};  // 0: none since the plan was set
std::atomic<int64_t> gLongestSilenceNs{0};

// Where the library reads a report's arrival: the return address of its call (0: not known yet).
std::atomic<uintptr_t> gArrivalSite{0};

// The downlink thread's latest readings outside a reply, for the first stamp to find the arrival
// among: a few, in case the thread reads the clock again between the arrival and its reply.
struct Reading {
    uintptr_t site = 0;
    int64_t valueNs = 0;
};
constexpr int kRecent = 4;
thread_local Reading tRecent[kRecent];
thread_local int tNext = 0;

int64_t readNs(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return now.tv_sec * 1000000000ll + now.tv_nsec;
}

// libutils' clocks by their numbers.
clockid_t clockOf(int clock) {
    switch (clock) {
        case SYSTEM_TIME_REALTIME:
            return CLOCK_REALTIME;
        case SYSTEM_TIME_PROCESS:
            return CLOCK_PROCESS_CPUTIME_ID;
        case SYSTEM_TIME_THREAD:
            return CLOCK_THREAD_CPUTIME_ID;
        case SYSTEM_TIME_BOOTTIME:
            return CLOCK_BOOTTIME;
        default:
            return CLOCK_MONOTONIC;
    }
}

// Asked once per thread, at its first reading: the downlink thread names itself before it reads
// the clock, and the querying threads so pay no system call for the question.
bool onDownlinkThread() {
    thread_local const bool downlink = [] {
        char name[16] = {};
        prctl(PR_GET_NAME, name, 0, 0, 0);
        return strcmp(name, "downlink_thread") == 0;
    }();
    return downlink;
}

bool inReply() {
    const int flags = fcntl(Pelnora::g_fd_avsync, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// At a stamp, before the library stores it: the reference pair's local time is still the
// arrival's, if a reading of this record's is. The reply is written with the lock held by this
// thread, which alone writes the pair.
void learnArrivalSite() NO_THREAD_SAFETY_ANALYSIS {
    if (gArrivalSite.load() != 0) return;
    const int64_t referenceNs = Pelnora::VTAVSync::mAV.localTimeNs;
    for (const Reading& r : tRecent) {
        if (r.site == 0 || r.valueNs != referenceNs) continue;
        gArrivalSite = r.site;
        gOthers--;  // counted before its place was known
        gArrivals++;
        return;
    }
}

unsigned kindOf(uintptr_t site, int64_t valueNs) {
    if (inReply()) {
        learnArrivalSite();
        return kStamps;
    }
    tRecent[tNext] = Reading{site, valueNs};
    tNext = (tNext + 1) % kRecent;
    return site == gArrivalSite.load() ? kArrivals : kOthers;
}

void holdFor(int64_t holdNs) {
    const int64_t startNs = readNs(CLOCK_MONOTONIC);
    const struct timespec hold = {static_cast<time_t>(holdNs / 1000000000),
                                  static_cast<long>(holdNs % 1000000000)};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &hold, nullptr);
    const int64_t heldNs = readNs(CLOCK_MONOTONIC) - startNs;
    gHolds++;
    gLongestHoldNs = std::max(gLongestHoldNs.load(), heldNs);
}

void afterDownlinkReading(uintptr_t site, int64_t valueNs) {
    const int64_t lastNs = gLastReadingNs.exchange(valueNs);
    if (lastNs != 0) gLongestSilenceNs = std::max(gLongestSilenceNs.load(), valueNs - lastNs);
    const unsigned kind = kindOf(site, valueNs);
    (kind == kArrivals ? gArrivals : kind == kStamps ? gStamps : gOthers)++;
    const int64_t holdNs = gHoldNs.load(std::memory_order_acquire);
    if (holdNs == 0 || (gReadings.load() & kind) == 0) return;
    if (++gChosen % gEvery.load() == 0) holdFor(holdNs);
}

}  // namespace

void holdDownlinkReadings(const HoldPlan& plan) {
    gReadings = plan.readings;
    gEvery = std::max(plan.every, 1);
    gLastReadingNs = 0;
    gLongestSilenceNs = 0;
    gHoldNs.store(std::chrono::nanoseconds(plan.hold).count(), std::memory_order_release);
}

HoldCounts holdCounts() {
    return HoldCounts{gArrivals.load(), gStamps.load(),        gOthers.load(),
                      gHolds.load(),    gLongestHoldNs.load(), gLongestSilenceNs.load()};
}

void resetHoldCounts() {
    gArrivals = 0;
    gStamps = 0;
    gOthers = 0;
    gChosen = 0;
    gHolds = 0;
    gLongestHoldNs = 0;
}

}  // namespace avsync_test

extern "C" nsecs_t systemTime(int clock) {
    const nsecs_t now = avsync_test::readNs(avsync_test::clockOf(clock));
    if (avsync_test::onDownlinkThread()) {
        const auto site = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
        avsync_test::afterDownlinkReading(site, now);
    }
    return now;
}
