// SPDX-License-Identifier: Apache-2.0
/*
 * One simulated call: the modem's threads (reports and the echo's probes, the library's replies)
 * and the host's query threads and load, around the real library object. The threads hand their
 * samples to the report's recorders; the session keeps no list of them, so it runs in the same
 * memory for any length.
 */
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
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
    // The host's health reports every |everyS| seconds (none when not above 0), into a pipe
    // that a thread drains; stop() gives their count and the slowest one's time.
    class HealthDumps {
      public:
        explicit HealthDumps(double everyS);
        void stop(Figures* f);
        ~HealthDumps();

      private:
        int64_t mEveryNs;
        int mPipe[2] = {-1, -1};
        std::atomic<bool> mStop{false};
        int mCount = 0;  // written by the writer thread; read once it is gone
        double mSlowestMs = 0;
        std::thread mWriter, mDrain;
    };

    struct Sent {
        int64_t atNs;
        int32_t type;
        int settles;  // the event whose reply this record's reply follows; 0 for none
    };

    // A record on its way to the library, to be written at |dueNs|.
    struct Delivery {
        int64_t dueNs;
        Pelnora::AVSyncMsg msg;
        int64_t atNs;  // the modem's clock reading
        int eventEpoch;
    };
    // The host's late deliveries, in order: the modem reads its clock at each tick and the
    // record reaches the channel when the host takes it, its share of lateness later.
    class LateHost {
      public:
        LateHost(Session& session, int fd);
        void deliver(const Delivery& d);
        // No record on its way: the modem's thread may write the next one itself.
        bool idle();
        // Writes what is left, then ends.
        void finish();
        ~LateHost() { finish(); }

      private:
        void run();
        Session& mSession;
        const int mFd;
        std::mutex mLock;
        std::condition_variable mChanged;
        std::deque<Delivery> mQueue;  // under mLock
        int mOnTheirWay = 0;          // under mLock: queued, or being written
        bool mFinish = false;         // under mLock
        int64_t mLastDueNs = 0;       // deliver()'s caller's: the order of the channel
        std::thread mThread;
    };

    // |eventEpoch|: the record is a reset or the first report of a stepped clock. |wild|: the
    // report's record made wild as --wild says.
    void sendReport(int fd, int32_t type, int eventEpoch, bool wild = false);
    void writeRecord(int fd, const Pelnora::AVSyncMsg& msg, int64_t atNs, int eventEpoch);
    // The modem's clock, and the truth a query's answer is measured against.
    double modemUs(int64_t hostNs) const;
    double truthUs(int64_t hostNs) const;
    void waitJitter(int64_t fromNs);
    void modemLoop(int64_t firstNs);
    void sendProbe(int fd);
    void replyLoop();
    void queryLoop(QueryRecorder* recorder);
    void ask(int query, Answer* a);
    void progress(bool last);
    void stallLoop();
    std::string healthReport();
    bool waitUntilReady();

    const Options& mO;
    avsync_emulator::EmulatedModem& mModem;
    CsvFile* mCsv;
    ModemClock mClock;         // without its steps, until the schedule is published
    ModemClock mSteppedClock;  // written once before the schedule is published
    int64_t mStartNs = 0;
    int64_t mIntervalNs = 0;
    double mLengthS = 0;
    Figures* mF = nullptr;
    Schedule mSchedule;                                // written once before the first report
    std::atomic<const Schedule*> mPublished{nullptr};  // then published to the query threads
    BackwardWatch mWatch;
    std::mt19937_64 mRandom;        // the modem's jitter, from the seed
    std::mt19937_64 mLateRandom;    // the late host's random share, from the seed
    LateHost* mLateHost = nullptr;  // the modem thread's, while the late host delivers
    int mSettleNext = 0;            // modem thread: the event the next record settles

    std::mutex mLock;  // guards mPending, and orders a report's write before its entry is read
    std::deque<Sent> mPending;
    std::atomic<int> mReports{0}, mResets{0}, mReplies{0}, mQueries{0};
    std::atomic<bool> mModemDone{false}, mModemFailed{false}, mHungUp{false};
    std::atomic<bool> mStopReplies{false}, mStopQueries{false};

    // Written by the echo thread; read once the echo is gone.
    Histogram mLimitUs, mOneWayUs, mLogUs;
    Histogram mStallMs;  // written by the stall thread; read once it is gone
    std::vector<std::unique_ptr<QueryRecorder>> mRecorders;
};

}  // namespace avsync_sim
