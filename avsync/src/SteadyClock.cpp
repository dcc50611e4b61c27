// SPDX-License-Identifier: Apache-2.0
// The steady line's publication to the steady query, and what feeds it: the estimator fed with
// each timely report on the downlink thread, reset and stopped with the object's channel.

#include <inttypes.h>

#include "AVSyncInternal.h"

namespace Pelnora {

static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<double>::is_always_lock_free,
              "the steady query reads plain words: no lock hidden in an atomic");

SteadyPublication<StdAtomics> gSteadyLine;

namespace {

// The one writer of the line, under the lock: the downlink thread, or an object's life.
void publishLine(const SteadyLine& line) REQUIRES(g_lockAVsync) {
    gSteadyLine.publish(line);
}

}  // namespace

void resetSteadyClockLocked() REQUIRES(g_lockAVsync) {
    gEstimator.reset();
    publishLine(gEstimator.line());
}

// From a stop request on, the steady query answers 0 until the next object's first report: no
// estimate outlives its channel. A reply being retried drops on the stop request within about a
// second, and lets go of the lock.
void stopSteadyClock() EXCLUDES(g_lockAVsync) {
    android::Mutex::Autolock lock(g_lockAVsync);
    gSteadyStopped = true;
    resetSteadyClockLocked();
}

namespace {

// Counts what the steady clock's last sample did besides tracking.
void countSteadyEventsLocked() REQUIRES(g_lockAVsync) {
    const unsigned events = gEstimator.lastEvents();
    auto count = [events](unsigned event, uint64_t& counter) {
        if ((events & event) != 0) counter++;
    };
    count(DLClockEstimator::kRestartAhead, gCounters.steadyRestartsAhead);
    count(DLClockEstimator::kRestartBehind, gCounters.steadyRestartsBehind);
    count(DLClockEstimator::kStepForward, gCounters.steadyStepsForward);
    count(DLClockEstimator::kStepBack, gCounters.steadyStepsBack);
    count(DLClockEstimator::kBacklog, gCounters.steadyBacklogs);
}

}  // namespace

// Feeds a report whose reply was written to the steady clock, with its modem time |nominalUs| read
// in the fraction's nominal unit, and publishes the new line, which settles the report's arrival.
void feedSteadyClockLocked(int64_t nominalUs) REQUIRES(g_lockAVsync) {
    const DLClockEstimator::Update update =
            gEstimator.addSample(nominalUs, VTAVSync::mAV.localTimeNs);
    countSteadyEventsLocked();
    if (update == DLClockEstimator::Update::kRestarted) {
        ALOGW("[AVSYNC] steady clock restarted: modem time moved by %" PRId64
              " us from the estimate",
              gEstimator.lastStepNs() / 1000);
    }
    publishLine(gEstimator.line());
}

void VTAVSync::resetParam() {
    mAV.localTimeNs = 0;
    mAV.dlTimeUs = 0;
    resetSteadyClockLocked();
}

}  // namespace Pelnora
