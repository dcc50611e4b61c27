// SPDX-License-Identifier: Apache-2.0
// The library's process-wide state, the object's life (the channel opened and the downlink thread
// started, then stopped and the channel closed), the exit guard, and the two queries.

#include "VTAVSync.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cutils/properties.h>
#include <utils/Timers.h>

#include "AVSyncInternal.h"

namespace Pelnora {

int g_fd_avsync;
char g_fd_name[64];
int g_thin_md_mode;
struct pollfd g_poll_fds[2];
int g_poll_cnt;
pthread_t g_pthreadDownlink;
std::atomic<bool> g_bAVSyncDownlinkThreadRunning;
android::Mutex g_lockAVsync;
android::Mutex gSteadyWriterLock;

AVSyncParam VTAVSync::mAV;

RecordCounters gCounters GUARDED_BY(g_lockAVsync);
DLClockEstimator gEstimator GUARDED_BY(g_lockAVsync);
bool gSteadyStopped = false;

std::atomic<int> gShownMode{-1};
std::atomic<int> gShownFd{0};
std::atomic<bool> gFirstReportOut{false};
std::atomic<pid_t> gDownlinkProcess{0};

namespace {

// A process that exits while the downlink thread still runs destroys the locks under the thread's
// feet, and a destroyed mutex must not be locked again. This guard is constructed after the locks,
// so at exit it is destroyed first: with a thread running it requests the stop, so that a reply
// being retried lets go of the lock within about a second, and then takes both locks for good
// (the line's writer lock too, which the thread takes without the other to extend the line). The
// lock's own destructor finds it held and leaves it intact, and the thread and any query wait on
// it until the process is gone. With no thread running the lock is destroyed as usual. A forked
// child only clears its copy of the flag: it has no thread to stop, and taking its copy of the
// lock could wait for ever.
struct ExitGuard {
    // The lock is taken and never released, on purpose: outside the compiler's view.
    ~ExitGuard() NO_THREAD_SAFETY_ANALYSIS {
        if (getpid() != gDownlinkProcess.load()) {
            g_bAVSyncDownlinkThreadRunning = false;
            return;
        }
        if (g_bAVSyncDownlinkThreadRunning.exchange(false)) {
            g_lockAVsync.lock();
            gSteadyWriterLock.lock();
        }
    }
} gExitGuard;

constexpr int64_t kPlaybackDelayUs = 60000;  // the modem's downlink audio lags its clock by this

}  // namespace

VTAVSync::VTAVSync() {
    char mode[100] = {};
    property_get(kModeProperty, mode, "0");
    g_thin_md_mode = parseMode(mode);
    ALOGW("VTAVSync enter!!! thin_md_mode:%d", g_thin_md_mode);

    {
        android::Mutex::Autolock lock(g_lockAVsync);  // a query may already run on another thread
        resetParam();
        gCounters = RecordCounters{};
        gSteadyStopped = false;
    }
    gFirstReportOut = false;
    gShownMode = g_thin_md_mode;

    initFD();
    openFD();
    gShownFd = g_fd_avsync;
    checkFD();
    sendFirstReport(this);
    gFirstReportOut = true;

    g_bAVSyncDownlinkThreadRunning = true;
    gDownlinkProcess = getpid();
    int err = pthread_create(&g_pthreadDownlink, nullptr, downlinkThread, this);
    if (err != 0) {
        // The flag is true only while a thread runs, so the destructor joins no stale handle.
        g_bAVSyncDownlinkThreadRunning = false;
        ALOGE("[AVSYNC] create downlink_thread failed: %d, %s", err, strerror(err));
    }
}

VTAVSync::~VTAVSync() {
    ALOGW("~VTAVSync enter");
    if (g_bAVSyncDownlinkThreadRunning.exchange(false)) {
        stopSteadyClock();
        // The thread sees the flag when its current poll returns: at most 10 s when idle.
        pthread_join(g_pthreadDownlink, nullptr);
        ALOGW("join exit");
    }
    gShownFd = 0;
    gFirstReportOut = false;
    closeFD();
}

// The channel's close, beside its one caller here rather than with the channel: its assertion
// lines name this file as they always have, and the logs are read for them.
int VTAVSync::closeFD() {
    AVSYNC_ASSERT(g_fd_avsync != 0, "fd_avsync is zero");
    int ret = close(g_fd_avsync);
    int err = errno;
    AVSYNC_ASSERT(ret == 0, "g_fd_avsync close failed, errno=%d(%s)", err, strerror(err));
    g_fd_avsync = 0;
    return 1;
}

void VTAVSync::getDLAudioTimeStamp(long* timestamp) {
    android::Mutex::Autolock lock(g_lockAVsync);
    if (mAV.dlTimeUs == 0) {
        *timestamp = 0;  // no modem time known: the clock is not read
        return;
    }
    // Read under the lock, so the reference is never later than now.
    const nsecs_t now = systemTime(SYSTEM_TIME_MONOTONIC);
    *timestamp = mAV.dlTimeUs - kPlaybackDelayUs + (now - mAV.localTimeNs) / 1000;
}

void VTAVSync::getSteadyDLAudioTimeStamp(long* timestamp) {
    nsecs_t now = 0;
    // The clock is read after the line was taken and before the count is checked again. Whatever
    // line a caller holds, every later one stands at or above it, held at its horizon.
    const SteadyLine line = gSteadyLine.read([&now](const SteadyLine& copy) {
        now = copy.known ? systemTime(SYSTEM_TIME_MONOTONIC) : 0;
    });
    *timestamp = steadyTimestampUs(line, now, kPlaybackDelayUs);
}

}  // namespace Pelnora
