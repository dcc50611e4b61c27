// SPDX-License-Identifier: Apache-2.0
/*
 * What the library's files share: the process-wide state besides the public header's, each with
 * its lock rule, and the functions that one file holds and another drives. The channel is in
 * Channel.cpp, the replies in Reply.cpp, the downlink thread in RecordPath.cpp, the steady line's
 * publication in SteadyClock.cpp and the health report in HealthReport.cpp; VTAVSync.cpp holds
 * the state, the object's life (with the channel's close) and the queries. None of it is
 * exported.
 */
#pragma once

// Every line of the library carries this tag, trailing blank included: logcat filters and the
// logs' readers match it as it stands. Defined before liblog's header, which would default it.
#define LOG_TAG "AVSync "

#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <atomic>

#include <log/log.h>
#include <utils/Timers.h>

#include "DLClockEstimator.h"
#include "SteadyLine.h"
#include "SteadyPublication.h"
#include "VTAVSync.h"

// Logs the failed check with its place, then ends the process through the platform's assert.
#define AVSYNC_ASSERT(cond, fmt, ...)                                                \
    do {                                                                             \
        if (!(cond)) {                                                               \
            ALOGE("@@@ ASSERT @@@: (%s:%d)" fmt, __FILE__, __LINE__, ##__VA_ARGS__); \
            fflush(stdout);                                                          \
            __android_log_assert(nullptr, nullptr, "ASSERT!!!!");                    \
        }                                                                            \
    } while (0)

#pragma GCC visibility push(hidden)

namespace Pelnora {

// --- The process-wide state (VTAVSync.cpp) ---

// What the record path has seen since the object was made, for the health report. Plain counts:
// the record path holds the lock where it counts them, or takes it for that on its failure paths.
struct RecordCounters {
    uint64_t dlTimeReports;
    uint64_t resetReports;
    uint64_t otherRecords;
    uint64_t tornRecords;         // a short read alone, or a head dropped with its channel
    uint64_t recordsAcrossReads;  // records whose bytes came in more than one read
    uint64_t failedReads;
    uint64_t deadPasses;
    uint64_t replyWriteFailures;
    uint64_t replyRetries;
    uint64_t repliesDropped;
    uint64_t steadyRestartsAhead;   // a report far ahead of the estimate or of the line
    uint64_t steadyRestartsBehind;  // a step back beyond what is followed
    uint64_t steadyStepsForward;    // steps of the modem's clock followed
    uint64_t steadyStepsBack;
    uint64_t steadyBacklogs;  // runs of late reports that were no step: a held-up thread's queue
    nsecs_t lastReportNs;     // the last reply's send time on SYSTEM_TIME_MONOTONIC; 0: none yet
};

extern RecordCounters gCounters GUARDED_BY(g_lockAVsync);
extern DLClockEstimator gEstimator GUARDED_BY(g_lockAVsync);

// Set once the destructor has begun stopping the thread, until the next object: the channel is
// going away, so the reports the thread still handles meanwhile are not fed to the steady clock.
extern bool gSteadyStopped GUARDED_BY(g_lockAVsync);

// What the health report shows of the channel. The constructor sets the channel's own globals
// without the lock while it opens the device, and the destructor clears them, so the report reads
// these copies instead: the mode, the descriptor once open (0 while none), and whether the first
// local time report is out, after which the pair's local time is the lock's alone. The mode is -1
// until the first object has read the property.
extern std::atomic<int> gShownMode;
extern std::atomic<int> gShownFd;
extern std::atomic<bool> gFirstReportOut;

// The process that started the downlink thread. A child forked from it has no such thread, only
// copies of the run flag and of the lock, which one of the parent's threads may have held at the
// fork and never releases in the child.
extern std::atomic<pid_t> gDownlinkProcess;

// --- The record path (RecordPath.cpp) ---

// How the downlink thread's raise of its priority went: -1 before the thread ran, 0 when it took,
// else the errno of the failure (without the capability the thread runs at the host's priority).
extern std::atomic<int> gDownlinkNiceErrno;
// The downlink thread's nice value is lowered by this much, so that its replies, whose send time
// is the modem's reference, go out promptly beside the host's ordinary threads.
constexpr int kDownlinkNice = -16;

// --- The channel (Channel.cpp) ---

constexpr char kModeProperty[] = "ro.vendor.vt.qel_thin_md_support_mode";
// Poll events of a channel that is hung up or failed; reported whatever was asked for.
constexpr short kChannelDown = POLLERR | POLLHUP | POLLNVAL;

// The channel's device for a mode: the thin modem's with mode 1, else the ordinary modem's.
const char* deviceFor(int mode);
int parseMode(const char* text);
void pauseOneSecond();
void logWriteFailure(int fd, int err);
void logShortWrite(int len, int size);

// --- The replies (Reply.cpp) ---

void sendFirstReport(VTAVSync* sync) NO_THREAD_SAFETY_ANALYSIS;
bool replyLocked() REQUIRES(g_lockAVsync);

// --- The steady line's publication (SteadyClock.cpp) ---

// The line as the steady query reads it. Its writers take gSteadyWriterLock, one at a time: the
// downlink thread, which publishes each report's line under g_lockAVsync too and extends the
// current line without it, and an object's life, which resets it under both. g_lockAVsync is
// always taken first.
extern SteadyPublication<StdAtomics> gSteadyLine;
extern android::Mutex gSteadyWriterLock;

void resetSteadyClockLocked() REQUIRES(g_lockAVsync);
void stopSteadyClock() EXCLUDES(g_lockAVsync);
void feedSteadyClockLocked(int64_t nominalUs) REQUIRES(g_lockAVsync);
// How long from |nowNs| until the current line is due for its extension: 0 when it is, INT64_MAX
// when no line is known.
nsecs_t steadyExtensionDueInNs(nsecs_t nowNs) EXCLUDES(gSteadyWriterLock);
// Publishes the current line again with a horizon kHorizonNs from now once it is due: no line came
// for DLClockEstimator::kExtendNs, and less than that is left to its horizon. While no report
// brings a line, the answer so runs on.
void extendSteadyLineIfDue() EXCLUDES(gSteadyWriterLock);

}  // namespace Pelnora

#pragma GCC visibility pop
