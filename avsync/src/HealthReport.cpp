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
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "AVSyncInternal.h"
#include "Version.h"

namespace Pelnora {

namespace {

constexpr nsecs_t kDumpLockWaitNs = 1000000000;  // a reply being retried holds the lock for long
// The pause between two tries of the lock: a record's handling holds it for far less, so a report
// waits little more than that; a reply being retried holds it for a second, tried 100 times.
constexpr useconds_t kDumpLockRetryUs = 10000;
// The longest wait for the reader, in all, less a margin for the last poll's late wake-up on a
// loaded host, so that the call returns within a second of the report's time.
constexpr nsecs_t kDumpWriteWaitNs = 980000000;
constexpr useconds_t kDumpWriteRetryUs = 10000;   // after a write that found no room after all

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

// The report's own time, to find its place in the log: the wall clock as logcat's default format
// shows it (local time to the millisecond), and the monotonic clock that the pair's local time
// and logcat's monotonic format count.
void dumpTime(ReportText& out, nsecs_t monotonicNs) {
    const nsecs_t wallNs = systemTime(SYSTEM_TIME_REALTIME);
    const time_t seconds = static_cast<time_t>(wallNs / 1000000000);
    struct tm local;
    char wall[32] = "?";
    if (localtime_r(&seconds, &local) != nullptr) {
        strftime(wall, sizeof(wall), "%m-%d %H:%M:%S", &local);
    }
    out.add("  time: %s.%03d (monotonic %" PRId64 ".%06d s)\n", wall,
            static_cast<int>(wallNs / 1000000 % 1000), monotonicNs / 1000000000,
            static_cast<int>(monotonicNs / 1000 % 1000000));
}

void dumpChannel(ReportText& out) {
    const int mode = gShownMode;
    const int channelFd = gShownFd;
    if (mode < 0) {
        out.add("  mode: not read yet\n");  // no object has read the property
    } else {
        out.add("  mode: %d (%s)\n", mode, mode == 1 ? "thin" : "ordinary");
    }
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
    out.add("  records completed across reads: %" PRIu64 "\n", c.recordsAcrossReads);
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
    if (e.beyondPpm != 0.0) {
        out.add("    last fit beyond the range: %+.3f ppm, %s\n", e.beyondPpm,
                e.outOfRange ? "out of range (the modem's rate is not tracked)"
                             : "not believed (reports that disagree)");
    }
    const RecordCounters& c = state.counters;
    out.add("    restarts: %" PRIu64 " (ahead %" PRIu64 ", behind %" PRIu64
            ")  slew left: %.3f us\n",
            c.steadyRestartsAhead + c.steadyRestartsBehind, c.steadyRestartsAhead,
            c.steadyRestartsBehind, e.slewLeftNs / 1e3);
    out.add("    steps followed: forward %" PRIu64 " back %" PRIu64 "  backlogs: %" PRIu64 "\n",
            c.steadyStepsForward, c.steadyStepsBack, c.steadyBacklogs);
}

// The signals that a write of the report could raise in the host, blocked on the calling thread
// while this lives: SIGPIPE from a reader that went away, SIGXFSZ from a file past the host's size
// limit (each fails the write instead of ending the host), and SIGTTOU, which a terminal set to
// TOSTOP sends when a background process writes to it: the tty takes the write of a thread that
// blocks it instead of stopping the host's process group. One that a write raised meanwhile is
// consumed before the host's mask is restored; one that was pending already is the host's and
// stays.
class WriteSignalsBlocked {
  public:
    WriteSignalsBlocked() {
        sigemptyset(&mSignals);
        for (int sig : {SIGPIPE, SIGTTOU, SIGXFSZ}) sigaddset(&mSignals, sig);
        mBlocked = pthread_sigmask(SIG_BLOCK, &mSignals, &mHostMask) == 0;
        if (!mBlocked || sigpending(&mPendingBefore) != 0) sigfillset(&mPendingBefore);
    }
    ~WriteSignalsBlocked() {
        if (!mBlocked) return;
        const int writeErrno = errno;  // the write's, for its caller
        sigset_t raised;
        sigemptyset(&raised);
        sigset_t pending;
        if (sigpending(&pending) == 0) {
            for (int sig : {SIGPIPE, SIGTTOU, SIGXFSZ}) {
                if (sigismember(&pending, sig) == 1 && sigismember(&mPendingBefore, sig) != 1) {
                    sigaddset(&raised, sig);
                }
            }
        }
        if (!sigisemptyset(&raised)) {
            const struct timespec none = {0, 0};
            while (sigtimedwait(&raised, nullptr, &none) > 0 || errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &mHostMask, nullptr);
        errno = writeErrno;
    }
    WriteSignalsBlocked(const WriteSignalsBlocked&) = delete;
    WriteSignalsBlocked& operator=(const WriteSignalsBlocked&) = delete;

  private:
    sigset_t mSignals;
    sigset_t mHostMask;
    sigset_t mPendingBefore;
    bool mBlocked = false;
};

// A descriptor of the report's own for the pipe or terminal that |fd| writes to, non-blocking and
// without a controlling terminal's side effect, or -1. Its own open file, so that the host's keeps
// its flags: a terminal's is usually shared with the shell and its jobs, which a borrowed
// O_NONBLOCK would fail. Refused where the system lets the host write to the file but not open it
// (no /proc, a policy that grants a passed descriptor's write only), and for a pseudo-terminal's
// master, whose path opens a new terminal.
int openOwnWriter(int fd, const struct stat& host) {
    int ptyNumber;
    if (ioctl(fd, TIOCGPTN, &ptyNumber) == 0) return -1;
    char path[32];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    const int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (own >= 0 && (fstat(own, &st) != 0 || st.st_dev != host.st_dev || st.st_ino != host.st_ino ||
                     st.st_rdev != host.st_rdev)) {
        close(own);  // the host's descriptor was closed and its number taken meanwhile
        return -1;
    }
    return own;
}

// Where the report is written, and how, so that no write waits for the reader:
// - a socket: the host's descriptor, sent to with no signal and without waiting;
// - a regular file or block device, or a descriptor the host made non-blocking: the host's
//   descriptor, as it is (a file has no reader to wait for, and its offset is the host's);
// - a pipe: a descriptor of its own, non-blocking, where the report (shorter than PIPE_BUF) goes
//   whole or not at all; else the host's, written once poll found room, which takes the report
//   without blocking unless another writer fills the pipe in between;
// - a terminal: a descriptor of its own, non-blocking, or nothing: a tty says it has room and
//   then sleeps in the write until its reader reads;
// - any other device (/dev/null): the host's descriptor, written once poll found room.
// Nothing for a descriptor that cannot be written (read-only, a path only).
class ReportSink {
  public:
    explicit ReportSink(int hostFd) {
        const int flags = fcntl(hostFd, F_GETFL);
        struct stat st;
        if (flags < 0 || (flags & O_PATH) || (flags & O_ACCMODE) == O_RDONLY ||
            fstat(hostFd, &st) != 0) {
            return;
        }
        mSocket = S_ISSOCK(st.st_mode);
        if (mSocket || (flags & O_NONBLOCK) || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
            mFd = hostFd;
        } else if (S_ISFIFO(st.st_mode)) {
            mOwnFd = openOwnWriter(hostFd, st);
            mFd = mOwnFd >= 0 ? mOwnFd : hostFd;
        } else if (isatty(hostFd)) {
            mFd = mOwnFd = openOwnWriter(hostFd, st);
        } else {
            mFd = hostFd;
        }
    }
    ~ReportSink() {
        if (mOwnFd >= 0) close(mOwnFd);
    }
    ReportSink(const ReportSink&) = delete;
    ReportSink& operator=(const ReportSink&) = delete;

    int fd() const { return mFd; }

    // One write of what is left of the report, after poll found room.
    ssize_t write(const char* bytes, size_t len) const {
        if (mSocket) return send(mFd, bytes, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        WriteSignalsBlocked quiet;
        return ::write(mFd, bytes, len);
    }

  private:
    int mFd = -1;
    int mOwnFd = -1;
    bool mSocket = false;
};

// Writes the report, waiting for the reader until |end| at most, in all. A write that finds
// no room after poll said there was (a terminal whose buffer is nearly full) is tried again after
// a pause, not at once.
void writeReport(int fd, const ReportText& text, nsecs_t end) {
    const ReportSink sink(fd);
    if (sink.fd() < 0) return;
    for (size_t sent = 0; sent < text.size();) {
        const nsecs_t left = end - systemTime(SYSTEM_TIME_MONOTONIC);
        if (left <= 0) return;
        struct pollfd slot = {sink.fd(), POLLOUT, 0};
        // Rounded down, so that the last poll ends by the deadline, not after it.
        const int ready = poll(&slot, 1, static_cast<int>(left / 1000000));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || !(slot.revents & POLLOUT)) return;  // no room in time, or no reader
        const ssize_t len = sink.write(text.data() + sent, text.size() - sent);
        if (len > 0) {
            sent += static_cast<size_t>(len);
        } else if (len < 0 && errno == EAGAIN) {
            usleep(static_cast<useconds_t>(std::min<nsecs_t>(kDumpWriteRetryUs, left / 1000)));
        } else if (len == 0 || errno != EINTR) {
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
    text.add("  version: %s\n", AVSYNC_LIBRARY_VERSION);
    dumpTime(text, now);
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
    writeReport(fd, text, now + kDumpWriteWaitNs);  // the second counts from the report's time
}

}  // namespace Pelnora
