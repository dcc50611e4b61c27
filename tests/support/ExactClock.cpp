// SPDX-License-Identifier: Apache-2.0
#include "ExactClock.h"

namespace avsync_test {

std::atomic<nsecs_t> gClockNs{0};
std::atomic<int> gClockReads{0};

}  // namespace avsync_test

extern "C" nsecs_t systemTime(int /*clock*/) {
    avsync_test::gClockReads++;
    return avsync_test::gClockNs.load();
}
