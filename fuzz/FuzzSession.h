// SPDX-License-Identifier: Apache-2.0
/*
 * A library session for the fuzzers: the emulated modem (writes counted), one VTAVSync with its
 * downlink thread running, and the library's log reduced to what the checks need. The fuzzers
 * run under umockdev-wrapper. Any broken expectation aborts, which libFuzzer reports as a crash.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <android/log.h>
#include <utils/StrongPointer.h>

#include <EmulatedModem.h>
#include <VTAVSync.h>

#include "FuzzCheck.h"

namespace avsync_fuzz {

// What the library has logged so far, as counts and the handled record types in order.
struct LogTally {
    std::vector<int> readLengths;  // one for each read of the channel
    std::vector<int32_t> handled;  // the type of each record handled
    size_t reports = 0;            // local time reports written (their summary lines)
    size_t partialLines = 0;       // torn records dropped
    size_t refusedLines = 0;       // lines of a refused write and of its retry
    size_t droppedReplies = 0;     // replies given up
    size_t downLines = 0;          // the channel found hung up or closed
    size_t unexpectedErrors = 0;   // any other error line
};

class FuzzSession {
  public:
    static FuzzSession& get();

    avsync_emulator::EmulatedModem& modem() { return *mModem; }
    Pelnora::VTAVSync* sync() { return mSync.get(); }

    LogTally tally();
    // Starts a fresh tally: call it when the library has nothing left to log.
    void resetTally();
    // An input of a session kept across inputs. beginInput() aborts when the library logged a
    // line or left a byte unread on the wire since the last input's endInput() (or the start of
    // the object), so that each input's checks see its own work alone; endInput() comes after
    // the input's last check and starts a fresh tally.
    void beginInput();
    void endInput() { resetTally(); }
    // A new modem and library object, after the old modem hung up. The old object's destructor
    // must return at once; aborts when it hangs.
    void restart();
    // Waits until |done| holds for the tally; aborts after a few seconds (a hang).
    template <typename Pred>
    LogTally waitFor(Pred done, const char* what);

  private:
    FuzzSession();
    void start();
    static void logger(const struct __android_logger_data* data, const char* message);

    std::unique_ptr<avsync_emulator::EmulatedModem> mModem;
    android::sp<Pelnora::VTAVSync> mSync;
    std::mutex mLock;
    std::condition_variable mChanged;
    LogTally mTally;
};

// How long anything that should happen at once may take before it counts as a hang.
constexpr std::chrono::seconds kHang{5};

template <typename Pred>
LogTally FuzzSession::waitFor(Pred done, const char* what) {
    std::unique_lock<std::mutex> lock(mLock);
    if (!mChanged.wait_for(lock, kHang, [&] { return done(mTally); })) {
        fail("no %s within %lld s", what, static_cast<long long>(kHang.count()));
    }
    return mTally;
}

// One reply of the library, as the modem reads it; aborts when none comes.
Pelnora::AVSyncMsg expectReply();

}  // namespace avsync_fuzz
