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

// The downlink thread's readings, told apart by their place in a record's handling. The reply's
// send time (its stamp) is read while the reply is written, which the library does with the
// channel's writes made non-blocking. A report's arrival is read before, and becomes the
// reference pair's local time until the stamp replaces it: the first stamp that finds a reading's
// value there shows where in the library the arrival is read, and from then on a reading from
// that place is an arrival. Any other reading (the thread's own timing) is of the third kind.
enum HeldReadings : unsigned {
    kArrivals = 1,
    kStamps = 2,
    kOthers = 4,
    kEither = kArrivals | kStamps,
    kAny = kArrivals | kStamps | kOthers,
};

struct HoldPlan {
    std::chrono::microseconds hold{0};  // 0: no hold
    unsigned readings = kEither;        // the kinds of reading held after
    int every = 1;                      // every n-th reading of those kinds, counted together
};

// From now on. Before the downlink thread starts, or while it runs. Starts the longest silence
// afresh.
void holdDownlinkReadings(const HoldPlan& plan);

// The downlink thread's readings so far, and the holds after them.
struct HoldCounts {
    long arrivals = 0;
    long stamps = 0;
    long others = 0;
    long holds = 0;
    int64_t longestHoldNs = 0;  // as slept: a sleep may last longer than asked
    // The longest time between two of the thread's readings since the plan was set: its holds, and
    // the time the host left it without a core, while which nothing carries the steady line on.
    int64_t longestSilenceNs = 0;
};
HoldCounts holdCounts();
// Starts the counts and the count of readings for |every| afresh, for a session of its own.
void resetHoldCounts();

}  // namespace avsync_test
