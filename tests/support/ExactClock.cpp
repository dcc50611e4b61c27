// SPDX-License-Identifier: Apache-2.0
#include "ExactClock.h"

#include <condition_variable>
#include <mutex>

namespace avsync_test {

// Serves the library's clock reads from a variable, and lets one thread mark its own next read to
// be parked while another watches for it and lets it go.
std::atomic<nsecs_t> gClockNs{0};
std::atomic<int> gClockReads{0};

namespace {

thread_local bool tHoldNext = false;
std::mutex gHoldLock;
std::condition_variable gHoldChanged;
bool gHeld = false;      // under gHoldLock
bool gReleased = false;  // under gHoldLock

void waitIfHeld() {
    if (!tHoldNext) return;
    // Cleared before the wait, so one holdNextRead() holds one read.
    tHoldNext = false;
    std::unique_lock<std::mutex> lock(gHoldLock);
    gHeld = true;
    gHoldChanged.notify_all();
    gHoldChanged.wait(lock, [] { return gReleased; });
    gHeld = false;
}

}  // namespace

void holdNextRead() {
    std::lock_guard<std::mutex> guard(gHoldLock);
    gReleased = false;
    tHoldNext = true;
}

bool readHeld(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(gHoldLock);
    return gHoldChanged.wait_for(lock, timeout, [] { return gHeld; });
}

void releaseHeldRead() {
    {
        std::lock_guard<std::mutex> guard(gHoldLock);
        // Stays true until the next holdNextRead(), so a release that comes before the read is not
        // lost.
        gReleased = true;
    }
    gHoldChanged.notify_all();
}

}  // namespace avsync_test

extern "C" nsecs_t systemTime(int /*clock*/) {
    // The wait precedes the load: a time stored during the hold is the one returned.
    avsync_test::waitIfHeld();
    avsync_test::gClockReads++;
    return avsync_test::gClockNs.load();
}
