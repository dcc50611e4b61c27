// SPDX-License-Identifier: Apache-2.0
// An exact clock for the library: a test binary that links ExactClock.cpp defines systemTime,
// which the dynamic linker then binds for the library's calls ahead of libutils' own. The clock
// reads gClockNs and counts the calling thread's reads in clockReads() (the downlink thread reads
// it on its own too, to extend the steady line). A thread's read may be held, as a thread that
// the scheduler stops inside its clock read: it reads gClockNs once it is let go.
#pragma once

#include <atomic>
#include <chrono>

#include <utils/Timers.h>

namespace avsync_test {

extern std::atomic<nsecs_t> gClockNs;
// The calling thread's reads of the clock. A function, not a thread_local variable of another
// file, which UndefinedBehaviorSanitizer's GCC build takes for a null reference.
int& clockReads();

// Sets the clock to |clockNs|. When that is further past the other threads' (the downlink thread's)
// last read than the steady line surely runs, waits until they have read it thrice, as the
// downlink thread does when it next wakes to extend the line; at most a second. A jump of the
// clock that the thread never saw would find the line held at its horizon.
void moveClockAndAwaitTheThread(nsecs_t clockNs);

// The calling thread's next clock read waits until releaseHeldRead(), and then reads the clock.
void holdNextRead();
// True once a held read waits, within |timeout|.
bool readHeld(std::chrono::milliseconds timeout);
// Lets the held read go on (and a read held later, at once).
void releaseHeldRead();

}  // namespace avsync_test
