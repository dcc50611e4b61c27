// SPDX-License-Identifier: Apache-2.0
// A clock for the library that runs as the platform's, and may hold the downlink thread after its
// readings: a test binary that links HeldClock.cpp defines systemTime, which the dynamic linker
// then binds for the library's calls ahead of libutils' own. Every thread reads the local clock
// as libutils reads it; the thread named "downlink_thread" then sleeps after the readings that
// holdDownlinkReadings() chose, as a thread that the scheduler preempts right after its clock read.
#pragma once

#include <stdint.h>

#include <chrono>

namespace avsync_test {

// The downlink thread's readings, told apart by their place in a record's handling: a report's
// arrival is read before its reply is written, the reply's send time (its stamp) while the reply
// is written, which the library does with the channel's writes made non-blocking.
enum HeldReadings : unsigned { kArrivals = 1, kStamps = 2, kEither = kArrivals | kStamps };

struct HoldPlan {
    std::chrono::microseconds hold{0};  // 0: no hold
    unsigned readings = kEither;        // the kinds of reading held after
    int every = 1;                      // every n-th reading of those kinds, counted together
};

// From now on. Before the downlink thread starts, or while it runs.
void holdDownlinkReadings(const HoldPlan& plan);

// The downlink thread's readings so far, and the holds after them.
struct HoldCounts {
    long arrivals = 0;
    long stamps = 0;
    long holds = 0;
    int64_t longestHoldNs = 0;  // as slept: a sleep may last longer than asked
};
HoldCounts holdCounts();
// Starts the counts and the count of readings for |every| afresh, for a session of its own.
void resetHoldCounts();

}  // namespace avsync_test
