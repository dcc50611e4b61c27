// SPDX-License-Identifier: Apache-2.0
#include "BusyModem.h"

#include <time.h>

#include <random>

namespace avsync_test {

using avsync_emulator::EmulatedModem;

int64_t monotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000ll + now.tv_nsec;
}

void sendDLTime(EmulatedModem& modem, int64_t modemUs, avsync_emulator::FractionScale scale) {
    const Pelnora::AVSyncMsg msg = avsync_emulator::encodeDLTime(modemUs, scale);
    modem.sendRecord(msg.type, msg.integer, msg.fraction);
}

BusyModem::BusyModem(EmulatedModem& modem, Script script)
    : mModem(modem), mScript(script), mStartNs(monotonicNs()) {
    mThread = std::thread([this] { run(); });
}

void BusyModem::stop() {
    mStop = true;
    if (mThread.joinable()) mThread.join();
}

int64_t BusyModem::modemUsAt(int64_t localNs) const {
    const double changeUs = std::chrono::microseconds(mScript.rateChangeAt).count();
    const double sinceUs = (localNs - mStartNs) / 1000.0;
    const double beforeUs = sinceUs < changeUs ? sinceUs : changeUs;
    const double afterUs = sinceUs - beforeUs;
    return mScript.startUs + static_cast<int64_t>(beforeUs * (1 + mScript.ppmBefore * 1e-6) +
                                                  afterUs * (1 + mScript.ppmAfter * 1e-6));
}

std::string BusyModem::failure() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mFailure;
}

void BusyModem::fail(const std::string& what) {
    std::lock_guard<std::mutex> guard(mLock);
    mFailure = what;
}

void BusyModem::run() {
    std::mt19937 random(11);  // the same delays on every run
    std::uniform_int_distribution<int64_t> jitterUs(0, mScript.jitter.count());
    auto next = std::chrono::steady_clock::now();
    for (int k = 1; !mStop; k++) {
        next += mScript.interval;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;  // behind: no burst to catch up
        std::this_thread::sleep_until(next);

        const int64_t modemUs = modemUsAt(monotonicNs());
        const auto delay = k % mScript.spikeEvery == 0
                                   ? mScript.spike
                                   : std::chrono::microseconds(jitterUs(random));
        std::this_thread::sleep_for(delay);
        try {
            sendDLTime(mModem, modemUs);
        } catch (const std::exception& e) {
            fail(std::string("report ") + std::to_string(k) + ": " + e.what());
            return;
        }
        std::optional<Pelnora::AVSyncMsg> reply =
                mModem.nextRecord(std::chrono::milliseconds(3000));
        if (!reply || reply->type != Pelnora::AV_MSG_INIT) {
            fail("no reply to report " + std::to_string(k));
            return;
        }
        mAnswered++;
    }
}

}  // namespace avsync_test
