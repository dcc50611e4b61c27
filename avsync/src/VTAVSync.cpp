// SPDX-License-Identifier: Apache-2.0
#define LOG_TAG "AVSync "

#include "VTAVSync.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <cutils/properties.h>
#include <log/log.h>
#include <utils/Timers.h>

#include "DLClockEstimator.h"

// Logs the failed check with its place, then ends the process through the platform's assert.
#define AVSYNC_ASSERT(cond, fmt, ...)                                                \
    do {                                                                             \
        if (!(cond)) {                                                               \
            ALOGE("@@@ ASSERT @@@: (%s:%d)" fmt, __FILE__, __LINE__, ##__VA_ARGS__); \
            fflush(stdout);                                                          \
            __android_log_assert(nullptr, nullptr, "ASSERT!!!!");                    \
        }                                                                            \
    } while (0)

namespace Pelnora {

int g_fd_avsync;
char g_fd_name[64];
int g_thin_md_mode;
struct pollfd g_poll_fds[2];
int g_poll_cnt;
pthread_t g_pthreadDownlink;
std::atomic<bool> g_bAVSyncDownlinkThreadRunning;
android::Mutex g_lockAVsync;

AVSyncParam VTAVSync::mAV;

namespace {

// What the record path has seen since the object was made, for the health report. Plain counts:
// the record path holds the lock where it counts them, or takes it for that on its failure paths.
struct RecordCounters {
    uint64_t dlTimeReports;
    uint64_t resetReports;
    uint64_t otherRecords;
    uint64_t tornRecords;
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
    nsecs_t lastReportNs;     // the last report's reply, or 0 before any report
};

RecordCounters gCounters GUARDED_BY(g_lockAVsync);
DLClockEstimator gEstimator GUARDED_BY(g_lockAVsync);

// The steady clock's line as the steady query reads it: two slots and a count of publications.
// The downlink thread, the one writer, fills the slot that no reader of the current count uses and
// then advances the count; a reader copies the current slot, reads the clock and checks that the
// count has not moved, or else copies again. A reader so never waits for the writer: it repeats
// its few loads only when a whole new line was published meanwhile, at most once per report.
// Every word is an atomic, so a copy that a publication overtakes is a stale value, not a race.
struct LineSlot {
    std::atomic<bool> known{false};
    std::atomic<int64_t> startNs{0};
    std::atomic<int64_t> startModemNs{0};
    std::atomic<int64_t> slewNs{0};
    std::atomic<double> slewRate{1.0};
    std::atomic<int64_t> endModemNs{0};
    std::atomic<double> rate{1.0};
    std::atomic<double> floorRate{0.0};
};

static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<double>::is_always_lock_free,
              "the steady query reads plain words: no lock hidden in an atomic");

LineSlot gLineSlots[2];
std::atomic<uint32_t> gLinePublications{0};

// From a report's arrival until its line is published or its reply dropped: the clock reading of
// its arrival, which the record path takes anyway; 0 while no report is on its way. A caller that
// still holds the previous line then answers no more than any new line will (see
// steadyTimestampUs), however long the reply takes.
std::atomic<int64_t> gPendingSinceNs{0};

// A reply sent this long after its report's arrival went out late (the channel refused it and the
// reply waited for a retry): its send time no longer tells when the report came. A shorter hold
// only makes a slow sample, which the envelope leaves above it.
constexpr nsecs_t kTimelyReplyNs = DLClockEstimator::kStepNs / 2;

// What the health report shows of the channel. The constructor sets the channel's own globals
// without the lock while it opens the device, and the destructor clears them, so the report reads
// these copies instead: the mode, the descriptor once open (0 while none), and whether the first
// local time report is out, after which the pair's local time is the lock's alone.
std::atomic<int> gShownMode{0};
std::atomic<int> gShownFd{0};
std::atomic<bool> gFirstReportOut{false};

// The slot's words are stored with release and loaded with acquire: a reader that loads any word
// of a new line also sees the count that retired the slot before, and loads the count again after.
// On the devices' processors these are plain stores and loads, or nearly.
void publishLine(const SteadyLine& line) REQUIRES(g_lockAVsync) {
    constexpr auto release = std::memory_order_release;
    const uint32_t count = gLinePublications.load(std::memory_order_relaxed);
    LineSlot& slot = gLineSlots[(count + 1) & 1];
    slot.known.store(line.known, release);
    slot.startNs.store(line.startNs, release);
    slot.startModemNs.store(line.startModemNs, release);
    slot.slewNs.store(line.slewNs, release);
    slot.slewRate.store(line.slewRate, release);
    slot.endModemNs.store(line.endModemNs, release);
    slot.rate.store(line.rate, release);
    slot.floorRate.store(line.floorRate, release);
    gLinePublications.store(count + 1, release);
}

SteadyLine copyLine(const LineSlot& slot) {
    constexpr auto acquire = std::memory_order_acquire;
    return SteadyLine{slot.known.load(acquire),        slot.startNs.load(acquire),
                      slot.startModemNs.load(acquire), slot.slewNs.load(acquire),
                      slot.slewRate.load(acquire),     slot.endModemNs.load(acquire),
                      slot.rate.load(acquire),         slot.floorRate.load(acquire)};
}

void resetSteadyClockLocked() REQUIRES(g_lockAVsync) {
    gEstimator.reset();
    publishLine(gEstimator.line());
}

// Set once the destructor has begun stopping the thread, until the next object: the channel is
// going away, so the reports the thread still handles meanwhile are not fed to the steady clock.
bool gSteadyStopped GUARDED_BY(g_lockAVsync) = false;

// From a stop request on, the steady query answers 0 until the next object's first report: no
// estimate outlives its channel. A reply being retried drops on the stop request within about a
// second, and lets go of the lock.
void stopSteadyClock() EXCLUDES(g_lockAVsync) {
    android::Mutex::Autolock lock(g_lockAVsync);
    gSteadyStopped = true;
    resetSteadyClockLocked();
}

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

// Feeds a report whose reply was written to the steady clock, with its modem time |nominalUs| read
// in the fraction's nominal unit, and publishes the new line.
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

// Counts an event of the record path that happens outside the lock.
void countEvent(uint64_t RecordCounters::*counter) EXCLUDES(g_lockAVsync) {
    android::Mutex::Autolock lock(g_lockAVsync);
    gCounters.*counter += 1;
}

// The process that started the downlink thread. A child forked from it has no such thread, only
// copies of the run flag and of the lock, which one of the parent's threads may have held at the
// fork and never releases in the child.
std::atomic<pid_t> gDownlinkProcess{0};

// A process that exits while the downlink thread still runs destroys the lock under the thread's
// feet, and a destroyed mutex must not be locked again. This guard is constructed after the lock,
// so at exit it is destroyed first: with a thread running it requests the stop, so that a reply
// being retried lets go of the lock within about a second, and then takes the lock for good. The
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
        if (g_bAVSyncDownlinkThreadRunning.exchange(false)) g_lockAVsync.lock();
    }
} gExitGuard;

constexpr char kModeProperty[] = "ro.vendor.vt.qel_thin_md_support_mode";
constexpr char kThinModemDevice[] = "/dev/wwanD0IMSDC";
constexpr char kModemDevice[] = "/dev/ymdl_imsdc";

// The channel's device for a mode: the thin modem's with mode 1, else the ordinary modem's.
const char* deviceFor(int mode) {
    return mode == 1 ? kThinModemDevice : kModemDevice;
}
constexpr char kThinModemState[] =
        "/sys/devices/platform/soc/112f8000.pcie/pci0001:00/0001:00:00.0/0001:01:00.0/fsm_state";
constexpr char kThinModemReady[] = "state=6";
constexpr unsigned long kModemStateQuery = _IOR('C', 1, int32_t);  // 0x80044301
constexpr int32_t kModemStateReady = 2;
constexpr useconds_t kOpenRetryUs = 500 * 1000;
constexpr int kPollTimeoutMs = 10000;
constexpr int kDownlinkNice = -16;
constexpr size_t kReceiveSize = 4096;
// A read asks for whole records only: on a byte-stream channel with a backlog, a read of the whole
// buffer would cut the record at its end, and every record after it would be misaligned.
constexpr size_t kReadSize = kReceiveSize / sizeof(AVSyncMsg) * sizeof(AVSyncMsg);  // 341 records
constexpr int64_t kPlaybackDelayUs = 60000;  // the modem's downlink audio lags its clock by this
constexpr int kReplyWaitMs = 1000;           // the longest wait between two attempts of a reply
// Poll events of a channel that is hung up or failed; reported whatever was asked for.
constexpr short kChannelDown = POLLERR | POLLHUP | POLLNVAL;

// Sleeps between attempts of a wait that never gives up.
void pauseOneSecond() {
    sleep(1);
}

// The mode property's value, read as atoi reads it (leading blanks, a sign, the digits up to the
// first other character, 0 without digits) but defined out of range: a value beyond an int
// saturates, so no overflow can come out as 1.
int parseMode(const char* text) {
    const long long value = strtoll(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// Descriptor 0 means "no device" everywhere in the library, so the channel must never live
// there, even when the host runs with its standard input closed.
int keepOffDescriptorZero(int fd) {
    if (fd != 0) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    if (moved < 0) {
        int err = errno;
        ALOGE("move fd 0 failed: errno=%d, %s", err, strerror(err));
        return fd;
    }
    close(fd);
    return moved;
}

// One attempt to open the channel. The channel is the library's alone: a child that the host
// executes must not hold the modem's channel, so it is closed on exec from the open on.
int openChannel(const char* path) {
    const int fd = open(path, O_RDWR);
    if (fd >= 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        const int err = errno;
        ALOGE("set close-on-exec failed: fd=%d, errno=%d, %s", fd, err, strerror(err));
    }
    return fd;
}

// The first local time report writes mAV.localTimeNs without the lock, the one write of mAV that
// does: the downlink thread does not exist yet, and a query reads localTimeNs only while
// dlTimeUs is not 0, which the constructor has just cleared under the lock and only the thread
// sets again. Taking the lock here would hold queries through the report's retries.
void sendFirstReport(VTAVSync* sync) NO_THREAD_SAFETY_ANALYSIS {
    sync->avInit();
}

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

void VTAVSync::initFD() {
    const char* path = deviceFor(g_thin_md_mode);
    memcpy(g_fd_name, path, strlen(path) + 1);
    ALOGW("initFD done, g_fd_name: %s", g_fd_name);
}

int VTAVSync::openFD() {
    g_fd_avsync = openChannel(g_fd_name);
    for (int retry = 0; g_fd_avsync < 0; retry++) {
        int err = errno;
        ALOGE("open dev failed: retry=%d, g_fd_avsync=%d, errno=%d, %s", retry, g_fd_avsync, err,
              strerror(err));
        usleep(kOpenRetryUs);
        g_fd_avsync = openChannel(g_fd_name);
    }
    g_fd_avsync = keepOffDescriptorZero(g_fd_avsync);
    ALOGW("open %s done, fd=%d", g_fd_name, g_fd_avsync);
    return 1;
}

namespace {

// One look at the thin modem's state attribute; the attribute is not held between looks.
bool thinModemReady() {
    int fd = open(kThinModemState, O_RDONLY);
    if (fd < 0) return false;
    char state[64] = {};
    ssize_t len = read(fd, state, sizeof(state));
    close(fd);
    if (len < 1) {
        ALOGE("read boot status fail");
        return false;
    }
    return memcmp(state, kThinModemReady, strlen(kThinModemReady)) == 0;
}

}  // namespace

void VTAVSync::checkFD() {
    if (g_thin_md_mode == 1) {
        while (!thinModemReady()) pauseOneSecond();
        ALOGI("MD ready");
        return;
    }

    int32_t state = 0;  // a query that stores nothing leaves the last state
    int failure = 0;    // errno of the failing queries, 0 while they work
    for (;;) {
        if (ioctl(g_fd_avsync, kModemStateQuery, &state) < 0) {
            // Not ready either, and waited for; one line for as long as it fails the same way.
            const int err = errno;
            if (err != failure) {
                ALOGE("ymdl query md status failed: fd=%d, errno=%d, %s", g_fd_avsync, err,
                      strerror(err));
            }
            failure = err;
        } else {
            failure = 0;
        }
        if (state < 0) {
            int err = errno;
            ALOGE("ymdl query md status error: fd=%d, %d, %s", g_fd_avsync, err, strerror(err));
            return;
        }
        if (state == kModemStateReady) {
            ALOGI("YMDL status:MD ready");
            return;
        }
        pauseOneSecond();
    }
}

namespace {

// The lines of a failed and of a short write, also written by the reply's own writes.
void logWriteFailure(int fd, int err) {
    ALOGE("writeFD fail: fd=%d, %d, %s", fd, err, strerror(err));
}

void logShortWrite(int len, int size) {
    ALOGE("writeFD fail: len=%d, size=%d", len, size);
}

}  // namespace

int VTAVSync::writeFD(int fd, void* buf, int size) {
    if (size < 0) {
        ALOGE("writeFD fail: fd=%d, invalid size=%d", fd, size);
        return -1;
    }
    int len = static_cast<int>(write(fd, buf, static_cast<size_t>(size)));
    int err = errno;
    if (len < 0) {
        logWriteFailure(fd, err);
    } else if (len != size) {
        logShortWrite(len, size);
    }
    errno = err;  // callers report the write's own error
    return len;
}

int VTAVSync::closeFD() {
    AVSYNC_ASSERT(g_fd_avsync != 0, "fd_avsync is zero");
    int ret = close(g_fd_avsync);
    int err = errno;
    AVSYNC_ASSERT(ret == 0, "g_fd_avsync close failed, errno=%d(%s)", err, strerror(err));
    g_fd_avsync = 0;
    return 1;
}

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

namespace {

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

// The wait between two attempts of a reply, at most a second: for the channel to take data again
// when it was full (|events| POLLOUT), else a plain pause. Returns the events of a channel that
// is down; a signal does not end the wait, a stop request does.
short waitBetweenAttempts(int fd, short events) {
    const int64_t end = monotonicMs() + kReplyWaitMs;
    for (int64_t left = kReplyWaitMs; left > 0; left = end - monotonicMs()) {
        struct pollfd slot = {fd, events, 0};
        const int ready = poll(&slot, 1, static_cast<int>(left));
        if (ready > 0) return slot.revents & kChannelDown;  // writable, or down
        if (ready == 0) return 0;                           // the time is up
        if (errno != EINTR) {
            usleep(static_cast<useconds_t>(left) * 1000);  // a failing poll still pauses
            return 0;
        }
        if (!g_bAVSyncDownlinkThreadRunning) return 0;
    }
    return 0;
}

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
            gPendingSinceNs.store(arrivalNs, std::memory_order_release);
            ALOGW("av_msg->integer=%x, av_msg->fraction=%x", msg.integer, msg.fraction);
            VTAVSync::mAV.dlTimeUs = decodeDLTimeUs(msg.integer, msg.fraction);
            const bool replied = replyLocked();  // its send time replaces the reference stored
            gCounters.lastReportNs = VTAVSync::mAV.localTimeNs;
            if (replied && !afterPause && !gSteadyStopped && VTAVSync::mAV.dlTimeUs != 0 &&
                VTAVSync::mAV.localTimeNs - arrivalNs < kTimelyReplyNs) {
                feedSteadyClockLocked(nominalDLTimeUs(msg.integer, msg.fraction));
            }
            gPendingSinceNs.store(0, std::memory_order_release);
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
bool serveRead(int fd, unsigned char* buf, bool afterPause) {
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

// One poll and the service of the slots it reported. Returns false when the channel is down: a
// hung-up or failed channel reports itself at once on every poll.
bool pollPass(unsigned char* buf, bool afterPause) {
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
    if (nice(kDownlinkNice) == -1) {
        // Without the privilege the thread runs at the host's priority.
    }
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
    for (;;) {
        const uint32_t count = gLinePublications.load(std::memory_order_acquire);
        const SteadyLine line = copyLine(gLineSlots[count & 1]);
        const nsecs_t now = line.known ? systemTime(SYSTEM_TIME_MONOTONIC) : 0;
        const int64_t pendingSinceNs = gPendingSinceNs.load(std::memory_order_acquire);
        if (gLinePublications.load(std::memory_order_acquire) != count) continue;  // overtaken
        // The clock is read after the line was taken and before the count is checked again, so a
        // caller whose clock reading follows a publication answers from the new line, which
        // continues the old one from the reply's send time on; one that reads it while a report is
        // on its way answers no more than the coming line will.
        *timestamp = steadyTimestampUs(line, now, kPlaybackDelayUs, pendingSinceNs);
        return;
    }
}

namespace {

constexpr nsecs_t kDumpLockWaitNs = 1000000000;  // a reply being retried holds the lock for long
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
    if (busy) {
        text.add("  record path busy: counters not shown\n");
        const uint32_t count = gLinePublications.load(std::memory_order_acquire);
        text.add("  steady clock: %s\n",
                 gLineSlots[count & 1].known.load(std::memory_order_relaxed) ? "known" : "unknown");
    } else {
        dumpCounters(text, state, now);
        dumpEstimate(text, state);
    }
    writeReport(fd, text);
}

void VTAVSync::resetParam() {
    mAV.localTimeNs = 0;
    mAV.dlTimeUs = 0;
    resetSteadyClockLocked();
}

}  // namespace Pelnora
