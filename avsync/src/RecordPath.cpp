// SPDX-License-Identifier: Apache-2.0
// The record path: the downlink thread, its poll of the channel, its reads, and each record
// handled under the lock with its reply.

#include <errno.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "AVSyncInternal.h"

namespace Pelnora {

std::atomic<int> gDownlinkNiceErrno{-1};

namespace {

// The longest idle poll: the thread sees a stop request when a poll returns, so this bounds an
// unaided destructor's wait on a quiet channel, while a quiet modem wakes the thread rarely.
constexpr int kPollTimeoutMs = 10000;
// The receive buffer, on the thread's stack for its whole life: one page, room for a backlog of
// hundreds of records in one read, so that a thread held up catches up in few reads.
constexpr size_t kReceiveSize = 4096;
// A read asks for whole records only: on a byte-stream channel with a backlog, a read of the whole
// buffer would cut the record at its end, and every record after it would be misaligned.
constexpr size_t kReadSize = kReceiveSize / sizeof(AVSyncMsg) * sizeof(AVSyncMsg);  // 341 records

// A reply sent this long after its report's arrival went out late (the channel refused it and the
// reply waited for a retry): its send time no longer tells when the report came. A shorter hold
// only makes a slow sample, which the envelope leaves above it.
constexpr nsecs_t kTimelyReplyNs = DLClockEstimator::kStepNs / 2;

// Counts an event of the record path that happens outside the lock.
void countEvent(uint64_t RecordCounters::*counter) EXCLUDES(g_lockAVsync) {
    android::Mutex::Autolock lock(g_lockAVsync);
    gCounters.*counter += 1;
}

// Handles one record; false when its reply was dropped. A report read right after a pause of the
// downlink thread has waited in the channel through it, and so has a report whose reply went out
// late: neither is fed to the steady clock, which would take the wait for a step of the modem's
// clock.
bool handleRecordLocked(const unsigned char* buf, bool afterPause) REQUIRES(g_lockAVsync) {
    AVSyncMsg msg;
    memcpy(&msg, buf, sizeof(msg));
    ALOGW("HandleDLAVSync enter, msg type=%d", msg.type);
    switch (msg.type) {
        case AV_MSG_RESET: {
            gCounters.resetReports++;
            VTAVSync::resetParam();
            const bool replied = replyLocked();
            gCounters.lastReportNs = VTAVSync::mAV.localTimeNs;
            return replied;
        }
        case AV_MSG_DL_TIME: {
            gCounters.dlTimeReports++;
            const nsecs_t arrivalNs = systemTime(SYSTEM_TIME_MONOTONIC);
            VTAVSync::mAV.localTimeNs = arrivalNs;
            // Before the reply's send time, the new line's start, is read (see arrive()).
            gSteadyLine.arrive(arrivalNs);
            ALOGW("av_msg->integer=%x, av_msg->fraction=%x", msg.integer, msg.fraction);
            VTAVSync::mAV.dlTimeUs = decodeDLTimeUs(msg.integer, msg.fraction);
            const bool replied = replyLocked();  // its send time replaces the reference stored
            gCounters.lastReportNs = VTAVSync::mAV.localTimeNs;
            if (replied && !afterPause && !gSteadyStopped && VTAVSync::mAV.dlTimeUs != 0 &&
                VTAVSync::mAV.localTimeNs - arrivalNs < kTimelyReplyNs) {
                feedSteadyClockLocked(nominalDLTimeUs(msg.integer, msg.fraction));  // settles it
            } else {
                gSteadyLine.settle();  // no line comes of this report
            }
            return replied;
        }
        default:
            gCounters.otherRecords++;
            return true;
    }
}

// Handles every whole record of one read, each under the lock. Returns false when the channel is
// down (end of file or a read error) or a reply was dropped, which ends the read's service: the
// caller then pauses instead of spinning, or leaves on a stop request.
bool serveRead(int fd, unsigned char* buf, bool afterPause) EXCLUDES(g_lockAVsync) {
    memset(buf, 0, kReceiveSize);
    const int len = static_cast<int>(read(fd, buf, kReadSize));
    const int err = errno;
    ALOGW("[AVSYNC] read avsync data: len=%d, dump %x %x %x %x. %x %x %x %x.  %x %x %x %x. %x %x "
          "%x %x.",
          len, buf[0], buf[1], buf[2], buf[3], buf[4], buf[5], buf[6], buf[7], buf[8], buf[9],
          buf[10], buf[11], buf[12], buf[13], buf[14], buf[15]);
    if (len < 0) {
        ALOGE("[AVSYNC] read avsync data failed: errno=%d, %s", err, strerror(err));
        countEvent(&RecordCounters::failedReads);
        return err == EINTR || err == EAGAIN;  // a signal, or nothing to read yet: not down
    }
    if (len == 0) {
        ALOGE("[AVSYNC] read avsync data: channel closed");
        return false;
    }
    for (int offset = 0; offset + static_cast<int>(sizeof(AVSyncMsg)) <= len;
         offset += sizeof(AVSyncMsg)) {
        android::Mutex::Autolock lock(g_lockAVsync);
        if (!handleRecordLocked(buf + offset, afterPause)) return false;
    }
    // A torn record is not data: its missing bytes would read as zeros.
    if (len % sizeof(AVSyncMsg) != 0) {
        ALOGE("[AVSYNC] partial record dropped: %d of %zu bytes",
              static_cast<int>(len % sizeof(AVSyncMsg)), sizeof(AVSyncMsg));
        countEvent(&RecordCounters::tornRecords);
    }
    return true;
}

// Raises the thread's priority for the replies' timing. Without the capability the thread runs at
// the host's priority: said once, and shown in the health report. nice() may return -1 as the new
// value, so only errno tells a failure.
void raisePriority() {
    errno = 0;
    const int err = nice(kDownlinkNice) == -1 ? errno : 0;
    if (err != 0) {
        ALOGW("[AVSYNC] nice(%d) failed: errno=%d, %s: the downlink thread runs at the host's "
              "priority",
              kDownlinkNice, err, strerror(err));
    }
    gDownlinkNiceErrno = err;
}

// One poll and the service of the slots it reported. Returns false when the channel is down: a
// hung-up or failed channel reports itself at once on every poll.
bool pollPass(unsigned char* buf, bool afterPause) EXCLUDES(g_lockAVsync) {
    int ready = poll(g_poll_fds, g_poll_cnt, kPollTimeoutMs);
    if (ready < 0) {
        int err = errno;
        ALOGE("poll result fail %d", ready);
        return err == EINTR;
    }
    bool up = true;
    for (int i = 0; i < g_poll_cnt; i++) {
        const struct pollfd& slot = g_poll_fds[i];
        if (slot.fd != g_fd_avsync) continue;
        if (slot.revents & POLLIN) {
            up = serveRead(slot.fd, buf, afterPause) && up;
        } else if (slot.revents & kChannelDown) {
            ALOGE("[AVSYNC] channel down: revents=0x%x", static_cast<unsigned>(slot.revents));
            up = false;
        }
    }
    return up;
}

}  // namespace

void* VTAVSync::downlinkThread(void*) {
    ALOGW("[AVSYNC] downlink_thread() entry");
    raisePriority();
    prctl(PR_SET_NAME, "downlink_thread", 0, 0, 0);
    AVSYNC_ASSERT(g_fd_avsync != 0, "g_fd_avsync is zero");
    ALOGE("g_fd_avsync =%d", g_fd_avsync);
    g_poll_fds[0] = {g_fd_avsync, POLLIN, 0};
    g_poll_cnt++;

    unsigned char buf[kReceiveSize];
    bool paused = false;
    do {
        const bool up = pollPass(buf, paused);
        paused = !up && g_bAVSyncDownlinkThreadRunning;
        if (paused) {
            countEvent(&RecordCounters::deadPasses);
            pauseOneSecond();
        }
    } while (g_bAVSyncDownlinkThreadRunning);

    g_poll_cnt = 0;
    g_poll_fds[0] = {0, 0, 0};
    ALOGW("[AVSYNC] downlink_thread() exit");
    return nullptr;
}

void VTAVSync::HandleDLAVSync(unsigned char* buf) {
    handleRecordLocked(buf, false);
}

}  // namespace Pelnora
