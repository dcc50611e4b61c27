// SPDX-License-Identifier: Apache-2.0
// An exact clock for the library: a test binary that links ExactClock.cpp defines systemTime,
// which the dynamic linker then binds for the library's calls ahead of libutils' own. The clock
// reads gClockNs and counts its reads in gClockReads. A thread's read may be held, as a thread
// that the scheduler stops inside its clock read: it reads gClockNs once it is let go.
#pragma once

#include <atomic>
#include <chrono>

#include <utils/Timers.h>

namespace avsync_test {

extern std::atomic<nsecs_t> gClockNs;
extern std::atomic<int> gClockReads;

// The calling thread's next clock read waits until releaseHeldRead(), and then reads the clock.
void holdNextRead();
// True once a held read waits, within |timeout|.
bool readHeld(std::chrono::milliseconds timeout);
// Lets the held read go on (and a read held later, at once).
void releaseHeldRead();

}  // namespace avsync_test
