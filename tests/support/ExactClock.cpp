// SPDX-License-Identifier: Apache-2.0
#include "ExactClock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace avsync_test {

std::atomic<nsecs_t> gClockNs{0};
int& clockReads() {
    static thread_local int reads = 0;
    return reads;
}

namespace {

// What the threads other than the one that moves the clock read: the downlink thread's reads.
thread_local bool tMover = false;
std::atomic<int> gOthersReads{0};
std::atomic<nsecs_t> gOthersLastNs{0};
// A move this far past their last read may pass the line's horizon, 50 ms at least past it.
constexpr nsecs_t kUnseenNs = 40 * 1000 * 1000;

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

void moveClockAndAwaitTheThread(nsecs_t clockNs) {
    tMover = true;
    const int seen = gOthersReads.load();
    const bool far = clockNs - gOthersLastNs.load() > kUnseenNs;
    gClockNs = clockNs;
    if (!far) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (gOthersReads.load() < seen + 3 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace avsync_test

extern "C" nsecs_t systemTime(int /*clock*/) {
    avsync_test::waitIfHeld();
    avsync_test::clockReads()++;
    const nsecs_t now = avsync_test::gClockNs.load();
    if (!avsync_test::tMover) {
        avsync_test::gOthersLastNs = now;
        avsync_test::gOthersReads++;
    }
    return now;
}
