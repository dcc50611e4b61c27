// SPDX-License-Identifier: Apache-2.0
// An exact clock for the library: a test binary that links ExactClock.cpp defines systemTime,
// which the dynamic linker then binds for the library's calls ahead of libutils' own. The clock
// reads gClockNs and counts its reads in gClockReads.
#pragma once

#include <atomic>

#include <utils/Timers.h>

namespace avsync_test {

extern std::atomic<nsecs_t> gClockNs;
extern std::atomic<int> gClockReads;

}  // namespace avsync_test
