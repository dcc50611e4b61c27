// SPDX-License-Identifier: Apache-2.0
// The health report: the record path's counters, the reference pair and the steady clock's
// estimate, formatted whole and written without ever blocking or killing the host.

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "AVSyncInternal.h"

namespace Pelnora {

namespace {

constexpr nsecs_t kDumpLockWaitNs = 1000000000;  // a reply being retried holds the lock for long
// The pause between two tries of the lock: a record's handling holds it for far less, so a report
// waits little more than that; a reply being retried holds it for a second, tried 100 times.
constexpr useconds_t kDumpLockRetryUs = 10000;
constexpr nsecs_t kDumpWriteWaitNs = 1000000000;  // the longest wait for the reader, in all

// Takes the lock unless the record path holds it for longer than |waitNs|: a health report must
// not hang on a modem that refuses the replies.
bool lockWithin(nsecs_t waitNs) TRY_ACQUIRE(true, g_lockAVsync) {
    const nsecs_t end = systemTime(SYSTEM_TIME_MONOTONIC) + waitNs;
    while (g_lockAVsync.tryLock() != android::NO_ERROR) {
        if (systemTime(SYSTEM_TIME_MONOTONIC) >= end) return false;
        usleep(kDumpLockRetryUs);
    }
    return true;
}

struct DumpState {
    RecordCounters counters;
    AVSyncParam pair;
    DLClockEstimator::Status estimate;
};

// The state under the lock. The pair's local time is read once the first local time report is
// out or a modem time is known, as the query reads it: that report writes it without the lock.
DumpState copyDumpStateLocked() REQUIRES(g_lockAVsync) {
    DumpState state{gCounters, AVSyncParam{0, VTAVSync::mAV.dlTimeUs}, gEstimator.status()};
    if (state.pair.dlTimeUs != 0 || gFirstReportOut) {
        state.pair.localTimeNs = VTAVSync::mAV.localTimeNs;
    }
    return state;
}

// The health report's text. It is formatted whole before anything is written, so that writing
// it is one short wait for the reader at most, with nothing kept for a descriptor that fails.
class ReportText {
  public:
    void add(const char* format, ...) __attribute__((format(printf, 2, 3)));
    const char* data() const { return mText; }
    size_t size() const { return mLength; }

  private:
    char mText[2048];  // a few hundred bytes are used
    size_t mLength = 0;
};

void ReportText::add(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int len = vsnprintf(mText + mLength, sizeof(mText) - mLength, format, args);
    va_end(args);
    if (len > 0) mLength = std::min(mLength + static_cast<size_t>(len), sizeof(mText) - 1);
}

void dumpChannel(ReportText& out) {
    const int mode = gShownMode;
    const int channelFd = gShownFd;
    out.add("  mode: %d (%s)\n", mode, mode == 1 ? "thin" : "ordinary");
    out.add("  device: %s fd=%d\n", channelFd == 0 ? "none" : deviceFor(mode), channelFd);
}

void dumpPriority(ReportText& out) {
    const int err = gDownlinkNiceErrno;
    if (err == 0) {
        out.add("  downlink priority: nice %d\n", kDownlinkNice);
    } else if (err > 0) {
        out.add("  downlink priority: the host's (nice(%d) failed: errno=%d, %s)\n", kDownlinkNice,
                err, strerror(err));
    }
}

void dumpCounters(ReportText& out, const DumpState& state, nsecs_t now) {
    const RecordCounters& c = state.counters;
    out.add("  reports: dl_time=%" PRIu64 " reset=%" PRIu64 " other=%" PRIu64 "\n", c.dlTimeReports,
            c.resetReports, c.otherRecords);
    out.add("  torn records dropped: %" PRIu64 "\n", c.tornRecords);
    out.add("  failed reads: %" PRIu64 "\n", c.failedReads);
    out.add("  dead-channel passes: %" PRIu64 "\n", c.deadPasses);
    out.add("  reply write failures: %" PRIu64 " retries: %" PRIu64 " dropped: %" PRIu64 "\n",
            c.replyWriteFailures, c.replyRetries, c.repliesDropped);
    if (c.lastReportNs == 0) {
        out.add("  last report: none\n");
    } else {
        out.add("  last report: %.3f ms ago\n", (now - c.lastReportNs) / 1e6);
    }
    out.add("  pair: dlTimeUs=%" PRId64 " localTimeNs=%" PRId64 "\n", state.pair.dlTimeUs,
            state.pair.localTimeNs);
}

void dumpEstimate(ReportText& out, const DumpState& state) {
    const DLClockEstimator::Status& e = state.estimate;
    out.add("  steady clock: %s\n", e.known ? "known" : "unknown");
    if (!e.known) return;
    out.add("    offset: %.3f us  rate: %+.3f ppm  newest delay: %.3f us\n", e.offsetNs / 1e3,
            e.ratePpm, e.newestDelayNs / 1e3);
    out.add("    window: %d samples in %d slots, rate %s\n", e.samples, e.slots,
            e.fitted ? "fitted" : "kept");
    const RecordCounters& c = state.counters;
    out.add("    restarts: %" PRIu64 " (ahead %" PRIu64 ", behind %" PRIu64
            ")  slew left: %.3f us\n",
            c.steadyRestartsAhead + c.steadyRestartsBehind, c.steadyRestartsAhead,
            c.steadyRestartsBehind, e.slewLeftNs / 1e3);
    out.add("    steps followed: forward %" PRIu64 " back %" PRIu64 "  backlogs: %" PRIu64 "\n",
            c.steadyStepsForward, c.steadyStepsBack, c.steadyBacklogs);
}

// SIGPIPE blocked on the calling thread while this lives: a report to a reader that went away
// fails its write instead of ending the host. A SIGPIPE that a write raised meanwhile is consumed
// before the host's mask is restored; one that was pending already is the host's and stays.
class SigpipeBlocked {
  public:
    SigpipeBlocked() {
        sigemptyset(&mPipe);
        sigaddset(&mPipe, SIGPIPE);
        mBlocked = pthread_sigmask(SIG_BLOCK, &mPipe, &mHostMask) == 0;
        mWasPending = mBlocked && pending();
    }
    ~SigpipeBlocked() {
        if (!mBlocked) return;
        if (!mWasPending && pending()) {
            const struct timespec none = {0, 0};
            while (sigtimedwait(&mPipe, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &mHostMask, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

  private:
    static bool pending() {
        sigset_t set;
        return sigpending(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
    }

    sigset_t mPipe;
    sigset_t mHostMask;
    bool mBlocked = false;
    bool mWasPending = false;
};

bool isSocket(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// One write of what is left of the report, after poll found room: a socket is sent to with no
// signal and without waiting; any other descriptor is written as the host opened it. The report
// is shorter than PIPE_BUF, so a pipe with room takes it without blocking.
ssize_t writeSome(int fd, bool socket, const char* bytes, size_t len) {
    if (socket) return send(fd, bytes, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    SigpipeBlocked noSigpipe;
    return write(fd, bytes, len);
}

// Writes the report, waiting for the reader kDumpWriteWaitNs at most in all. The descriptor's
// flags are left as they are: its open file may be shared with the host's other users.
void writeReport(int fd, const ReportText& text) {
    const bool socket = isSocket(fd);
    const nsecs_t end = systemTime(SYSTEM_TIME_MONOTONIC) + kDumpWriteWaitNs;
    for (size_t sent = 0; sent < text.size();) {
        const nsecs_t left = end - systemTime(SYSTEM_TIME_MONOTONIC);
        if (left <= 0) return;
        struct pollfd slot = {fd, POLLOUT, 0};
        const int ready = poll(&slot, 1, static_cast<int>((left + 999999) / 1000000));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || !(slot.revents & POLLOUT)) return;  // no room in time, or no reader
        const ssize_t len = writeSome(fd, socket, text.data() + sent, text.size() - sent);
        if (len > 0) {
            sent += static_cast<size_t>(len);
        } else if (len == 0 || (errno != EINTR && errno != EAGAIN)) {
            return;
        }
    }
}

}  // namespace

void VTAVSync::dump(int fd) {
    if (fcntl(fd, F_GETFD) < 0) return;  // not open: nothing to write to
    DumpState state;
    bool busy = true;
    if (lockWithin(kDumpLockWaitNs)) {
        state = copyDumpStateLocked();
        g_lockAVsync.unlock();
        busy = false;
    }
    const nsecs_t now = systemTime(SYSTEM_TIME_MONOTONIC);

    ReportText text;
    text.add("VTAVSync:\n");
    dumpChannel(text);
    text.add("  downlink thread: %s\n", g_bAVSyncDownlinkThreadRunning ? "running" : "stopped");
    dumpPriority(text);
    if (busy) {
        text.add("  record path busy: counters not shown\n");
        text.add("  steady clock: %s\n", gSteadyLine.known() ? "known" : "unknown");
    } else {
        dumpCounters(text, state, now);
        dumpEstimate(text, state);
    }
    writeReport(fd, text);
}

}  // namespace Pelnora
