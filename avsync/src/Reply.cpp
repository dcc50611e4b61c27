// SPDX-License-Identifier: Apache-2.0
// The local time reports: the first, which the constructor sends, and the reply to each record,
// which the downlink thread sends under the lock and which never hangs on a full channel.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "AVSyncInternal.h"

namespace Pelnora {

namespace {

// A local time report for a fresh clock reading. The reference is stored before the record is
// written, so a reply that a query pairs with the modem's time always carries that very time.
void stampLocked(AVSyncMsg* msg) REQUIRES(g_lockAVsync) {
    const nsecs_t now = systemTime(SYSTEM_TIME_MONOTONIC);
    *msg = encodeLocalTime(now);
    VTAVSync::mAV.localTimeNs = now;
}

// One attempt of a local time report, written as the constructor writes it.
int sendLocalTimeLocked(VTAVSync* sync, AVSyncMsg* msg) REQUIRES(g_lockAVsync) {
    stampLocked(msg);
    return sync->writeFD(g_fd_avsync, msg, sizeof(*msg));
}

void logRetry(int retry, int ret, int err) {
    ALOGE("write avInit failed: retry=%d, ret=%d, errno=%d, %s", retry, ret, err, strerror(err));
}

void logReportLocked(const AVSyncMsg& msg) REQUIRES(g_lockAVsync) {
    ALOGI("avInit, st %llx, int=%x, frac=%x",
          static_cast<unsigned long long>(VTAVSync::mAV.localTimeNs), msg.integer, msg.fraction);
}

}  // namespace

void VTAVSync::avInit() {
    AVSyncMsg msg;
    int ret = sendLocalTimeLocked(this, &msg);
    for (int retry = 0; ret < 0; retry++) {
        logRetry(retry, ret, errno);
        pauseOneSecond();
        ret = sendLocalTimeLocked(this, &msg);
    }
    logReportLocked(msg);
}

// The first local time report writes mAV.localTimeNs without the lock, the one write of mAV that
// does: the downlink thread does not exist yet, and a query reads localTimeNs only while
// dlTimeUs is not 0, which the constructor has just cleared under the lock and only the thread
// sets again. Taking the lock here would hold queries through the report's retries.
void sendFirstReport(VTAVSync* sync) NO_THREAD_SAFETY_ANALYSIS {
    sync->avInit();
}

namespace {

constexpr int kReplyWaitMs = 1000;  // the longest wait between two attempts of a reply

int64_t monotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Makes the channel's writes non-blocking while it lives, so that a reply never sleeps in write()
// with the lock held; reads find the channel blocking again, as it was opened. The flags belong to
// the library's own open of the channel, and while a reply is written nothing else uses it: the
// downlink thread writes and reads it by turns, and the constructor and destructor touch it only
// while the thread does not exist.
class NonBlockingWrites {
  public:
    explicit NonBlockingWrites(int fd) : mFd(fd), mFlags(fcntl(fd, F_GETFL)) {
        if (mFlags < 0 || (mFlags & O_NONBLOCK) || fcntl(fd, F_SETFL, mFlags | O_NONBLOCK) < 0) {
            mFlags = -1;  // nothing to put back
        }
    }
    ~NonBlockingWrites() {
        if (mFlags >= 0) fcntl(mFd, F_SETFL, mFlags);
    }
    NonBlockingWrites(const NonBlockingWrites&) = delete;
    NonBlockingWrites& operator=(const NonBlockingWrites&) = delete;

  private:
    const int mFd;
    int mFlags;
};

// A slice of the wait, at most |leftMs|: no longer than until the steady line is due for its
// extension, which it extends first when it already is. The reply's report brings its line only
// once it is out, so the answer runs on at the current line's rate meanwhile.
int waitSliceMs(int64_t leftMs) {
    extendSteadyLineIfDue();
    const nsecs_t dueNs = steadyExtensionDueInNs(systemTime(SYSTEM_TIME_MONOTONIC));
    const int64_t dueMs = dueNs == INT64_MAX ? leftMs : dueNs / 1000000 + 1;
    return static_cast<int>(std::min(leftMs, dueMs));
}

// The wait between two attempts of a reply, at most a second: for the channel to take data again
// when it was full (|events| POLLOUT), else a plain pause. Returns the events of a channel that
// is down; a signal does not end the wait, a stop request does.
short waitBetweenAttempts(int fd, short events) {
    const int64_t end = monotonicMs() + kReplyWaitMs;
    for (int64_t left = kReplyWaitMs; left > 0; left = end - monotonicMs()) {
        struct pollfd slot = {fd, events, 0};
        const int ready = poll(&slot, 1, waitSliceMs(left));
        if (ready > 0) return slot.revents & kChannelDown;  // writable, or down
        if (ready == 0) continue;                           // a slice is up; the loop tells the rest
        if (errno != EINTR) {
            usleep(static_cast<useconds_t>(left) * 1000);  // a failing poll still pauses
            return 0;
        }
        if (!g_bAVSyncDownlinkThreadRunning) return 0;
    }
    return 0;
}

}  // namespace

// The reply to a record, on the downlink thread: a local time report as avInit sends it, with the
// same lines, retried for as long as the channel is up and no stop is requested. Its write never
// sleeps: a full channel refuses it like a failing one, and the wait for room is a poll of at most
// a second. A signal is not a failure: an interrupted write is made again at once, without a line.
// A record the channel took in part is completed, as a blocking write would: its first bytes are
// on their way. Returns false when the reply was dropped; the pair stays as it is.
bool replyLocked() REQUIRES(g_lockAVsync) {
    NonBlockingWrites nonBlocking(g_fd_avsync);
    AVSyncMsg msg;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&msg);
    size_t sent = 0;  // bytes of the record on their way to the modem
    for (int retry = 0;;) {
        if (sent == 0) stampLocked(&msg);  // every attempt carries its own clock reading
        const int fd = g_fd_avsync;
        const ssize_t len = write(fd, bytes + sent, sizeof(msg) - sent);
        const int err = errno;
        if (len > 0) {
            sent += static_cast<size_t>(len);
            if (sent == sizeof(msg)) break;
            continue;  // the rest at once; a full channel refuses it like a first attempt
        }
        if (len == 0 || (err != EINTR && err != EAGAIN && sent > 0)) {
            if (len < 0) logWriteFailure(fd, err);
            logShortWrite(static_cast<int>(sent), sizeof(msg));  // short, and not repeated
            break;
        }
        if (err != EINTR) {
            logWriteFailure(fd, err);
            logRetry(retry++, -1, err);
            gCounters.replyWriteFailures++;
        }
        const short down = err == EINTR ? 0 : waitBetweenAttempts(fd, err == EAGAIN ? POLLOUT : 0);
        if (!g_bAVSyncDownlinkThreadRunning) {
            ALOGE("[AVSYNC] reply dropped: stop requested");
            gCounters.repliesDropped++;
            return false;
        }
        if (down != 0) {
            ALOGE("[AVSYNC] reply dropped: channel down: revents=0x%x",
                  static_cast<unsigned>(down));
            gCounters.repliesDropped++;
            return false;
        }
        if (err != EINTR) gCounters.replyRetries++;
    }
    logReportLocked(msg);
    return true;
}

}  // namespace Pelnora
