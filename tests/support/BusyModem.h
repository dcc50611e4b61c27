// SPDX-License-Identifier: Apache-2.0
/*
 * A modem that keeps the record path busy: on a thread of its own it sends a downlink time report
 * every interval from a clock of its own, which runs off the local one by some ppm and changes
 * its rate once, so that the library's estimate has to follow it both ways. Each report is written
 * a random time after the modem read its clock, now and then much later, and each reply is read
 * before the next report.
 */
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "EmulatedModem.h"
#include "ModemContract.h"

namespace avsync_test {

// The local monotonic clock in ns, read directly: a test that replaces the platform's clock for
// the library does not change this one.
int64_t monotonicNs();

// Sends a downlink time report of |modemUs| microseconds, its fraction in |scale|.
void sendDLTime(
        avsync_emulator::EmulatedModem& modem, int64_t modemUs,
        avsync_emulator::FractionScale scale = avsync_emulator::FractionScale::kPerMicrosecond);

class BusyModem {
  public:
    struct Script {
        std::chrono::microseconds interval{1000};
        std::chrono::microseconds jitter{400};  // a report waits 0..jitter after its clock read
        std::chrono::microseconds spike{3000};  // and every |spikeEvery|th waits this long
        int spikeEvery = 25;
        double ppmBefore = 400;  // the modem clock against the local one, until |rateChangeAt|
        double ppmAfter = -400;
        std::chrono::milliseconds rateChangeAt{1000};
        int64_t startUs = 100 * 1000 * 1000;  // the modem's time when the modem starts
    };

    // Starts sending at once.
    BusyModem(avsync_emulator::EmulatedModem& modem, Script script);
    ~BusyModem() { stop(); }
    BusyModem(const BusyModem&) = delete;
    BusyModem& operator=(const BusyModem&) = delete;

    // Stops after the report in flight has its reply.
    void stop();

    // The modem's clock at local time |localNs|, in microseconds.
    int64_t modemUsAt(int64_t localNs) const;
    // Reports whose reply has been read.
    int answered() const { return mAnswered.load(); }
    // Empty while every report had its reply; else what went wrong (the modem then stopped).
    std::string failure() const;

  private:
    void run();
    void fail(const std::string& what);

    avsync_emulator::EmulatedModem& mModem;
    const Script mScript;
    const int64_t mStartNs;
    std::atomic<bool> mStop{false};
    std::atomic<int> mAnswered{0};
    mutable std::mutex mLock;
    std::string mFailure;  // under mLock
    std::thread mThread;
};

}  // namespace avsync_test
