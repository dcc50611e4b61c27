// SPDX-License-Identifier: Apache-2.0
/*
 * One simulated call: the modem's threads (reports and the echo's probes, the library's replies)
 * and the host's query threads, around the real library object. The threads hand their samples to
 * the report's recorders; the session keeps no list of them, so it runs in the same memory for any
 * length.
 */
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "EmulatedModem.h"
#include "SimModel.h"
#include "SimOptions.h"
#include "SimOutput.h"
#include "SimReport.h"

namespace avsync_sim {

// Set by SIGINT and SIGTERM: the session ends early and fails.
extern std::atomic<bool> gInterrupted;

constexpr char kEchoNode[] = "/dev/avsync_echo";

class Session {
  public:
    Session(const Options& o, avsync_emulator::EmulatedModem& modem, CsvFile* csv);

    // Runs the call and fills the figures; the recorders hold the queries' share.
    void run(Figures* figures);
    const std::vector<std::unique_ptr<QueryRecorder>>& recorders() const { return mRecorders; }
    double lengthS() const { return mLengthS; }

  private:
    struct Sent {
        int64_t atNs;
        int32_t type;
    };

    void sendReport(int fd, int32_t type);
    void modemLoop(int64_t firstNs);
    void sendProbe(int fd);
    void replyLoop();
    void queryLoop(QueryRecorder* recorder);
    void progress(bool last);
    bool waitUntilReady();

    const Options& mO;
    avsync_emulator::EmulatedModem& mModem;
    CsvFile* mCsv;
    ModemClock mClock;
    int64_t mStartNs = 0;
    int64_t mIntervalNs = 0;
    double mLengthS = 0;
    Figures* mF = nullptr;

    std::mutex mLock;  // guards mPending, and orders a report's write before its entry is read
    std::deque<Sent> mPending;
    std::atomic<int> mReports{0}, mResets{0}, mReplies{0}, mQueries{0};
    std::atomic<bool> mModemDone{false}, mModemFailed{false}, mHungUp{false};
    std::atomic<bool> mStopReplies{false}, mStopQueries{false};

    // Written by the echo thread; read once the echo is gone.
    Histogram mLimitUs, mOneWayUs, mLogUs;
    std::vector<std::unique_ptr<QueryRecorder>> mRecorders;
};

}  // namespace avsync_sim
