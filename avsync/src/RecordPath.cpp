// SPDX-License-Identifier: Apache-2.0
// The record path: the downlink thread, its poll of the channel, its reads, and each record
// handled under the lock with its reply.

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>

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

// A reply sent this long after its report's arrival went out late (the channel refused it and the
// reply waited for a retry): its send time no longer tells when the report came. A shorter hold
// only makes a slow sample, which the envelope leaves above it.
constexpr nsecs_t kTimelyReplyNs = DLClockEstimator::kStepNs / 2;

constexpr int kLockSpins = 100;
constexpr useconds_t kLockSliceUs = 1000;

// Counts an event of the record path that happens outside the lock.
void countEvent(uint64_t RecordCounters::*counter) EXCLUDES(g_lockAVsync) {
    android::Mutex::Autolock lock(g_lockAVsync);
    gCounters.*counter += 1;
}

// The head of a record that a read ended inside. The channel may hand a backlog over as a byte
// stream, in reads that end anywhere: the next read's first bytes complete the record, and the
// records after it stay in step. The head belongs to the channel it came on.
struct HeldRecord {
    unsigned char bytes[sizeof(AVSyncMsg)];
    size_t len = 0;
};

// The channel went down or is being closed: a head held from it is never completed.
void dropHeldRecord(HeldRecord& held) EXCLUDES(g_lockAVsync) {
    if (held.len == 0) return;
    ALOGE("[AVSYNC] partial record dropped with the channel: %zu of %zu bytes", held.len,
          sizeof(AVSyncMsg));
    countEvent(&RecordCounters::tornRecords);
    held.len = 0;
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
            ALOGW("av_msg->integer=%x, av_msg->fraction=%x", msg.integer, msg.fraction);
            VTAVSync::mAV.dlTimeUs = decodeDLTimeUs(msg.integer, msg.fraction);
            const bool replied = replyLocked();  // its send time replaces the reference stored
            gCounters.lastReportNs = VTAVSync::mAV.localTimeNs;
            if (replied && !afterPause && !gSteadyStopped && VTAVSync::mAV.dlTimeUs != 0 &&
                VTAVSync::mAV.localTimeNs - arrivalNs < kTimelyReplyNs) {
                feedSteadyClockLocked(nominalDLTimeUs(msg.integer, msg.fraction));
            }
            // Else no line comes of this report: the current one is extended while it lasts.
            return replied;
        }
        default:
            gCounters.otherRecords++;
            return true;
    }
}

// Takes the lock for a record. While another thread holds it, the current line is extended
// between tries, so that the steady answer runs on however long the lock is held: a query holds it
// for a moment, which a short spin outlasts; a held-up host for longer, which slices of a
// millisecond follow, each a record handled at most that much later once the lock is free.
void lockForRecord() ACQUIRE(g_lockAVsync) NO_THREAD_SAFETY_ANALYSIS {
    for (int spin = 0; spin < kLockSpins; spin++) {
        if (g_lockAVsync.tryLock() == android::NO_ERROR) return;
        sched_yield();
    }
    while (g_lockAVsync.tryLock() != android::NO_ERROR) {
        extendSteadyLineIfDue();
        usleep(kLockSliceUs);
    }
}

// Completes the held head with the read's first bytes, and handles the record once whole.
// Returns the bytes of the read it took, or -1 when the record's reply was dropped.
int completeHeldRecord(HeldRecord& held, const unsigned char* buf, int len, bool afterPause)
        EXCLUDES(g_lockAVsync) {
    const int taken = std::min(len, static_cast<int>(sizeof(AVSyncMsg) - held.len));
    memcpy(held.bytes + held.len, buf, taken);
    held.len += taken;
    if (held.len < sizeof(AVSyncMsg)) return taken;
    held.len = 0;
    lockForRecord();
    gCounters.recordsAcrossReads++;
    const bool handled = handleRecordLocked(held.bytes, afterPause);
    g_lockAVsync.unlock();
    return handled ? taken : -1;
}

// Handles every record of one read, each under the lock, in order: first the one whose head an
// earlier read left, then the read's whole records; a record that the read ends inside is held
// for the next. A short read with nothing held is no record: its missing bytes would read as
// zeros. Returns false when the channel is down (end of file or a read error) or a reply was
// dropped, which ends the read's service: the caller then pauses instead of spinning, or leaves on
// a stop request.
bool serveRead(int fd, unsigned char* buf, HeldRecord& held, bool afterPause)
        EXCLUDES(g_lockAVsync) {
    memset(buf, 0, kReceiveSize);
    const int len = static_cast<int>(read(fd, buf, kReceiveSize));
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
    constexpr int kSize = sizeof(AVSyncMsg);
    if (held.len == 0 && len < kSize) {
        ALOGE("[AVSYNC] partial record dropped: %d of %d bytes", len, kSize);
        countEvent(&RecordCounters::tornRecords);
        return true;
    }
    int offset = 0;
    if (held.len > 0) {
        offset = completeHeldRecord(held, buf, len, afterPause);
        if (offset < 0) return false;
    }
    for (; offset + kSize <= len; offset += kSize) {
        lockForRecord();
        const bool handled = handleRecordLocked(buf + offset, afterPause);
        g_lockAVsync.unlock();
        if (!handled) return false;
    }
    if (offset < len) {
        held.len = len - offset;
        memcpy(held.bytes, buf + offset, held.len);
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

// The poll's timeout: kPollTimeoutMs while no line is known, else until the current line is due
// for its extension, which this extends first when it already is.
int pollTimeoutMs() {
    extendSteadyLineIfDue();
    const nsecs_t leftNs = steadyExtensionDueInNs(systemTime(SYSTEM_TIME_MONOTONIC));
    if (leftNs >= nsecs_t{kPollTimeoutMs} * 1000000) return kPollTimeoutMs;
    return leftNs <= 0 ? 0 : static_cast<int>(leftNs / 1000000) + 1;
}

// The pause after a pass that found the channel down, in slices that keep the current line
// extended: the answer runs on while the channel comes back. A stop ends it after the current
// slice, so the destructor does not wait out the rest of the second.
void pauseExtending() {
    const nsecs_t endNs = systemTime(SYSTEM_TIME_MONOTONIC) + 1000000000;
    for (nsecs_t nowNs = systemTime(SYSTEM_TIME_MONOTONIC);
         nowNs < endNs && g_bAVSyncDownlinkThreadRunning;
         nowNs = systemTime(SYSTEM_TIME_MONOTONIC)) {
        extendSteadyLineIfDue();
        const nsecs_t sliceNs = std::min(endNs - nowNs, DLClockEstimator::kExtendNs / 2);
        usleep(static_cast<useconds_t>(sliceNs / 1000));
    }
}

// One poll and the service of the slots it reported. Returns false when the channel is down: a
// hung-up or failed channel reports itself at once on every poll.
bool pollPass(unsigned char* buf, HeldRecord& held, bool afterPause) EXCLUDES(g_lockAVsync) {
    int ready = poll(g_poll_fds, g_poll_cnt, pollTimeoutMs());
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
            up = serveRead(slot.fd, buf, held, afterPause) && up;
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
    HeldRecord held;
    bool paused = false;
    do {
        const bool up = pollPass(buf, held, paused);
        if (!up) dropHeldRecord(held);  // the stream it began on has ended
        paused = !up && g_bAVSyncDownlinkThreadRunning;
        if (paused) {
            countEvent(&RecordCounters::deadPasses);
            pauseExtending();
        }
    } while (g_bAVSyncDownlinkThreadRunning);
    dropHeldRecord(held);  // the channel is closed next

    g_poll_cnt = 0;
    g_poll_fds[0] = {0, 0, 0};
    ALOGW("[AVSYNC] downlink_thread() exit");
    return nullptr;
}

void VTAVSync::HandleDLAVSync(unsigned char* buf) {
    handleRecordLocked(buf, false);
}

}  // namespace Pelnora
