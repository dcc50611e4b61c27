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

// When the current line is due for its extension; INT64_MAX when none is known.
nsecs_t extensionDueNs(const SteadyLine& line) REQUIRES(gSteadyWriterLock) {
    if (!line.known) return INT64_MAX;
    return steadyExtensionDueNs(line, DLClockEstimator::kExtendNs);
}

}  // namespace

namespace {

// A line from the estimator, under both locks: the downlink thread's, or an object's life.
void publishLine(const SteadyLine& line) REQUIRES(g_lockAVsync) EXCLUDES(gSteadyWriterLock) {
    android::Mutex::Autolock writer(gSteadyWriterLock);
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
// in the fraction's nominal unit, and publishes the new line. The line as published may have been
// extended meanwhile, and the new one covers it that far: the writer lock is held from the
// published horizon's reading to the new line's publication.
void feedSteadyClockLocked(int64_t nominalUs) REQUIRES(g_lockAVsync) {
    android::Mutex::Autolock writer(gSteadyWriterLock);
    gEstimator.extendLine(gSteadyLine.current().horizonNs);
    const DLClockEstimator::Update update =
            gEstimator.addSample(nominalUs, VTAVSync::mAV.localTimeNs);
    gSteadyLine.publish(gEstimator.line());
    countSteadyEventsLocked();
    if (update == DLClockEstimator::Update::kRestarted) {
        ALOGW("[AVSYNC] steady clock restarted: modem time moved by %" PRId64
              " us from the estimate",
              gEstimator.lastStepNs() / 1000);
    }
}

nsecs_t steadyExtensionDueInNs(nsecs_t nowNs) EXCLUDES(gSteadyWriterLock) {
    android::Mutex::Autolock writer(gSteadyWriterLock);
    const nsecs_t dueNs = extensionDueNs(gSteadyLine.current());
    return dueNs == INT64_MAX ? INT64_MAX : std::max<nsecs_t>(dueNs - nowNs, 0);
}

// The clock is read under the writer lock, so the line extended is the one published then: a
// reset or a stop that replaced it leaves nothing known to extend.
void extendSteadyLineIfDue() EXCLUDES(gSteadyWriterLock) {
    android::Mutex::Autolock writer(gSteadyWriterLock);
    const nsecs_t nowNs = systemTime(SYSTEM_TIME_MONOTONIC);
    if (nowNs >= extensionDueNs(gSteadyLine.current())) {
        gSteadyLine.extend(nowNs + DLClockEstimator::kHorizonNs);
    }
}

void VTAVSync::resetParam() {
    mAV.localTimeNs = 0;
    mAV.dlTimeUs = 0;
    resetSteadyClockLocked();
}

}  // namespace Pelnora
