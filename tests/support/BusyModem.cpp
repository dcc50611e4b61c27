// SPDX-License-Identifier: Apache-2.0
#include "BusyModem.h"

#include <time.h>

#include <random>

namespace avsync_test {

using avsync_emulator::EmulatedModem;

namespace {

// How long stop() waits for the replies still due: a loaded machine may be slow to serve a
// backlog, and a modem that answers nothing is a failure.
constexpr auto kRepliesDue = std::chrono::milliseconds(3000);
// A read of the replies waits this long, so that the reader sees a stop request soon.
constexpr auto kReadSlice = std::chrono::milliseconds(50);

// The local time a reply's record carries: at most 1.2 ms early, where its fraction saturates at
// the end of a second.
int64_t localNsOf(const Pelnora::AVSyncMsg& reply) {
    return int64_t{reply.integer} * 1000000000 + int64_t{reply.fraction} * 10 / 43;
}

}  // namespace

int64_t monotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000ll + now.tv_nsec;
}

void sendDLTime(EmulatedModem& modem, int64_t modemUs, avsync_emulator::FractionScale scale) {
    const Pelnora::AVSyncMsg msg = avsync_emulator::encodeDLTime(modemUs, scale);
    modem.sendRecord(msg.type, msg.integer, msg.fraction);
}

// Both threads start in the body, once the start time is set: the sender's first report already
// reads the modem's clock, which counts from it.
BusyModem::BusyModem(EmulatedModem& modem, Script script)
    : mModem(modem), mScript(std::move(script)), mStartNs(monotonicNs()) {
    mReader = std::thread([this] { readReplies(); });
    mSender = std::thread([this] { send(); });
}

// The sender is joined first, so that the number of reports is final before the replies are
// counted against it. The reader runs on meanwhile, until the counts meet, a failure is noted or
// the wait runs out.
void BusyModem::stop() {
    mStopSending = true;
    if (mSender.joinable()) mSender.join();
    const auto due = std::chrono::steady_clock::now() + kRepliesDue;
    while (mAnswered < mSent && failure().empty() && std::chrono::steady_clock::now() < due) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    mStopReading = true;
    if (mReader.joinable()) mReader.join();
    // Judged only after the reader has ended, when neither count can change any more.
    if (mAnswered != mSent && failure().empty()) {
        fail(std::to_string(mAnswered) + " of " + std::to_string(mSent) + " reports answered");
    }
}

// For example, at 50 ppm throughout and with one step of -10000 us at 1500 ms, the clock 2 s after
// the start has advanced by about 2000100 - 10000 = 1990100 us.
int64_t BusyModem::modemUsAt(int64_t localNs) const {
    const double changeUs = std::chrono::microseconds(mScript.rateChangeAt).count();
    const double sinceUs = (localNs - mStartNs) / 1000.0;
    // Splitting the time at the change applies each rate to its own part only, so the clock bends
    // there and does not jump.
    const double beforeUs = sinceUs < changeUs ? sinceUs : changeUs;
    const double afterUs = sinceUs - beforeUs;
    int64_t stepsUs = 0;
    for (const Step& step : mScript.steps) {
        // Steps add up: of ten steps of -10000 us, 100 ms apart from 1500 ms on, three count at
        // 1750 ms, which makes -30000 us.
        if (sinceUs >= std::chrono::microseconds(step.at).count()) stepsUs += step.byUs;
    }
    return mScript.startUs + stepsUs +
           static_cast<int64_t>(beforeUs * (1 + mScript.ppmBefore * 1e-6) +
                                afterUs * (1 + mScript.ppmAfter * 1e-6));
}

std::string BusyModem::failure() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mFailure;
}

void BusyModem::fail(const std::string& what) {
    std::lock_guard<std::mutex> guard(mLock);
    // The first failure stays, as either thread may report one and later ones may only follow from
    // it.
    if (mFailure.empty()) mFailure = what;
}

void BusyModem::send() {
    std::mt19937 random(11);  // the same delays on every run
    std::uniform_int_distribution<int64_t> jitterUs(0, mScript.jitter.count());
    auto next = std::chrono::steady_clock::now();
    for (int k = 1; !mStopSending && failure().empty(); k++) {
        next += mScript.interval;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;  // behind: no burst to catch up
        std::this_thread::sleep_until(next);

        const int64_t readNs = monotonicNs();
        const int64_t modemUs = modemUsAt(readNs);
        {
            std::lock_guard<std::mutex> guard(mLock);
            mReadNs.push_back(readNs);
        }
        const auto delay = k % mScript.spikeEvery == 0
                                   ? mScript.spike
                                   : std::chrono::microseconds(jitterUs(random));
        std::this_thread::sleep_for(delay);
        mSent++;  // before the write: its reply may come back before the write returns
        try {
            sendDLTime(mModem, modemUs, mScript.scale);
        } catch (const std::exception& e) {
            fail(std::string("report ") + std::to_string(k) + ": " + e.what());
            return;
        }
    }
}

void BusyModem::noteWait(int report, int64_t repliedNs) {
    std::lock_guard<std::mutex> guard(mLock);
    if (report >= static_cast<int>(mReadNs.size())) return;
    const int64_t waitNs = repliedNs - mReadNs[report];
    if (waitNs > mLongestWaitNs.load()) mLongestWaitNs = waitNs;
}

void BusyModem::readReplies() {
    while (!mStopReading) {
        std::optional<Pelnora::AVSyncMsg> reply = mModem.nextRecord(kReadSlice);
        if (!reply) continue;
        if (reply->type != Pelnora::AV_MSG_INIT) {
            fail("a reply of type " + std::to_string(reply->type) + " after " +
                 std::to_string(mAnswered) + " replies");
            return;
        }
        if (++mAnswered > mSent) {
            fail("more replies than reports: " + std::to_string(mAnswered.load()));
            return;
        }
        noteWait(mAnswered - 1, localNsOf(*reply));
    }
}

}  // namespace avsync_test
