// SPDX-License-Identifier: Apache-2.0
/*
 * A modem that keeps the record path busy: on a thread of its own it sends a downlink time report
 * every interval from a clock of its own, which runs off the local one by some ppm, changes its
 * rate once and may step either way, so that the library's estimate has to follow it. Each report
 * is written a random time after the modem read its clock, now and then much later. Replies are
 * read on a second thread, as a modem does: the reports keep their schedule while the library's
 * downlink thread is held up, and queue in the channel meanwhile.
 */
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EmulatedModem.h"
#include "ModemContract.h"

namespace avsync_test {

// The local monotonic clock in ns, read directly: a test that replaces the platform's clock for
// the library does not change this one.
int64_t monotonicNs();

// Sends a downlink time report of |modemUs| microseconds, its fraction in |scale|.
void sendDLTime(avsync_emulator::EmulatedModem& modem, int64_t modemUs,
                avsync_emulator::FractionScale scale = avsync_emulator::FractionScale::kNominal);

class BusyModem {
  public:
    // The modem's clock moves by |byUs| at |at| after the modem started: the first report from
    // then on carries it.
    struct Step {
        std::chrono::milliseconds at;
        int64_t byUs;
    };
    struct Script {
        std::chrono::microseconds interval{1000};
        std::chrono::microseconds jitter{400};  // a report waits 0..jitter after its clock read
        std::chrono::microseconds spike{3000};  // and every |spikeEvery|th waits this long
        int spikeEvery = 25;
        double ppmBefore = 400;  // the modem clock against the local one, until |rateChangeAt|
        double ppmAfter = -400;
        std::chrono::milliseconds rateChangeAt{1000};
        int64_t startUs = 100 * 1000 * 1000;  // the modem's time when the modem starts
        std::vector<Step> steps;              // in the order of |at|
        avsync_emulator::FractionScale scale = avsync_emulator::FractionScale::kNominal;
    };

    // Starts sending at once.
    BusyModem(avsync_emulator::EmulatedModem& modem, Script script);
    ~BusyModem() { stop(); }
    BusyModem(const BusyModem&) = delete;
    BusyModem& operator=(const BusyModem&) = delete;

    // Stops sending, then waits a few seconds at most for the replies still due.
    void stop();

    // The modem's clock at local time |localNs|, in microseconds, with every step made by then.
    int64_t modemUsAt(int64_t localNs) const;
    // Local time at which the modem started, ns.
    int64_t startNs() const { return mStartNs; }
    int sent() const { return mSent.load(); }
    // Replies read: each a local time report, one for each report sent.
    int answered() const { return mAnswered.load(); }
    // Empty while every report had its reply; else what went wrong (the modem then stopped).
    std::string failure() const;
    // The longest time from the modem's clock reading for a report to the send time its reply
    // carries: the script's own wait before the write, and the time the report then took to reach
    // the library and be answered (the kernel's delivery of the channel, the downlink thread's
    // turn). A report that waited that long reads as a modem's clock that far behind.
    int64_t longestWaitNs() const { return mLongestWaitNs.load(); }

  private:
    void send();
    void readReplies();
    void noteWait(int report, int64_t repliedNs);
    void fail(const std::string& what);

    avsync_emulator::EmulatedModem& mModem;
    const Script mScript;
    const int64_t mStartNs;
    std::atomic<bool> mStopSending{false};
    std::atomic<bool> mStopReading{false};
    std::atomic<int> mSent{0};
    std::atomic<int> mAnswered{0};
    std::atomic<int64_t> mLongestWaitNs{0};
    mutable std::mutex mLock;
    std::string mFailure;  // under mLock
    // The local time of each report's clock reading, in the order sent: its reply's is later.
    std::vector<int64_t> mReadNs;  // under mLock
    std::thread mSender;
    std::thread mReader;
};

}  // namespace avsync_test
