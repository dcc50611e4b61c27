// SPDX-License-Identifier: Apache-2.0
#include "SimSession.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <VTAVSync.h>

#include "HostEcho.h"
#include "ModemContract.h"

namespace avsync_sim {

std::atomic<bool> gInterrupted{false};

namespace {

using avsync_emulator::kPlaybackDelayUs;
using Pelnora::AVSyncMsg;
using Pelnora::VTAVSync;

constexpr char kEchoTag[] = "AVSync echo";  // the echo's log lines, told apart from the library's

int64_t nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleepUntil(int64_t ns) {
    struct timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

double usBetween(int64_t fromNs, int64_t toNs) {
    return static_cast<double>(toNs - fromNs) / 1000.0;
}

// A probe carries the monotonic time of the modem's clock reading, in whole seconds and
// nanoseconds, so the echo can take the one-way time from its own read.
AVSyncMsg probeAt(int64_t ns) {
    return AVSyncMsg{Pelnora::AV_MSG_DL_TIME, static_cast<uint32_t>(ns / 1000000000),
                     static_cast<uint32_t>(ns % 1000000000)};
}

int64_t probeTime(const uint8_t* record) {
    AVSyncMsg msg;
    memcpy(&msg, record, sizeof(msg));
    return static_cast<int64_t>(msg.integer) * 1000000000 + msg.fraction;
}

// Reads and drops what the echo has sent back so far, without waiting.
void drainEcho(int fd) {
    uint8_t buf[256];
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLIN)) return;
        if (read(fd, buf, sizeof(buf)) <= 0) return;
    }
}

// The CPU that |tid| last ran on; -1 when unknown.
int cpuOf(pid_t tid) {
    FILE* stat = fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "re");
    if (stat == nullptr) return -1;
    char line[1024] = {};
    const bool read = fgets(line, sizeof(line), stat) != nullptr;
    fclose(stat);
    const char* fields = read ? strrchr(line, ')') : nullptr;  // the name may hold blanks
    if (fields == nullptr) return -1;
    // Field 39 is the processor; the text after ')' starts with field 3.
    int field = 2;
    for (const char* c = fields + 1; *c; c++) {
        if (*c == ' ' && ++field == 39) return atoi(c + 1);
    }
    return -1;
}

// The downlink thread and the echo on one CPU: neither gets a better place from the scheduler,
// and with their moments half an interval apart they never wait for each other.
int shareOneCpu(pid_t downlink, pid_t echo) {
    const int cpu = cpuOf(downlink);
    if (cpu < 0) throw std::runtime_error("no CPU of the downlink thread");
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    for (pid_t tid : {downlink, echo}) {
        if (sched_setaffinity(tid, sizeof(set), &set) != 0) {
            throw std::runtime_error(std::string("thread affinity: ") + strerror(errno));
        }
    }
    return cpu;
}

}  // namespace

Session::Session(const Options& o, avsync_emulator::EmulatedModem& modem, CsvFile* csv)
    : mO(o),
      mModem(modem),
      mCsv(csv),
      mIntervalNs(static_cast<int64_t>(o.intervalMs * 1e6)),
      mRandom(static_cast<uint64_t>(o.seed)),
      // Its own sequence, so that a late stretch leaves the jitter's as it was.
      mLateRandom(static_cast<uint64_t>(o.seed) ^ 0x9e3779b97f4a7c15ull) {}

double Session::modemUs(int64_t hostNs) const {
    // The steps are known, and in the clock, once the schedule is published.
    const Schedule* schedule = mPublished.load(std::memory_order_acquire);
    return (schedule != nullptr ? mSteppedClock : mClock).atUs(hostNs);
}

double Session::truthUs(int64_t hostNs) const {
    return modemUs(hostNs) - static_cast<double>(kPlaybackDelayUs);
}

// A random wait of 0 to --jitter us from |fromNs|: a sleep for the most of it and a spin for
// the last 100 us, since a sleep alone overshoots by the timer's slack.
void Session::waitJitter(int64_t fromNs) {
    const int64_t most = static_cast<int64_t>(mO.jitterUs * 1000);
    if (most <= 0) return;
    const int64_t until = fromNs + std::uniform_int_distribution<int64_t>(0, most)(mRandom);
    constexpr int64_t kSpinNs = 100000;
    if (until - kSpinNs > nowNs()) sleepUntil(until - kSpinNs);
    while (nowNs() < until) {
    }
}

void Session::sendReport(int fd, int32_t type, int eventEpoch, bool wild) {
    const int64_t at = nowNs();
    AVSyncMsg msg = type == Pelnora::AV_MSG_DL_TIME
                            ? avsync_emulator::encodeDLTime(
                                      static_cast<int64_t>(floor(modemUs(at))), mO.fraction)
                            : AVSyncMsg{type, 0, 0};
    if (wild) {
        const bool fraction =
                mO.wild == Wild::kFraction || (mO.wild == Wild::kBoth && mF->wilds % 2 == 0);
        if (fraction) {
            msg.fraction = UINT32_MAX;
        } else {
            msg.integer += 1000;
        }
        mF->wilds++;
    }
    waitJitter(at);
    // The host's lateness: the record waits from its clock reading, its modem time unchanged.
    // Outside the stretch a record goes at once, unless late ones are still on their way.
    const bool inStretch = at >= mSchedule.lateStartNs && at < mSchedule.lateEndNs;
    if (mLateHost == nullptr || (!inStretch && mLateHost->idle())) {
        writeRecord(fd, msg, at, eventEpoch);
        return;
    }
    int64_t lateNs = 0;
    if (inStretch) {
        lateNs = mSchedule.lateShareNs(at) +
                 std::uniform_int_distribution<int64_t>(0, 1000000)(mLateRandom);
        mF->lateReports++;
    }
    mLateHost->deliver(Delivery{at + lateNs, msg, at, eventEpoch});
}

void Session::writeRecord(int fd, const AVSyncMsg& msg, int64_t atNs, int eventEpoch) {
    // The entry is queued under the same lock as the write, so the reply thread cannot look for
    // it before it is there.
    std::lock_guard<std::mutex> guard(mLock);
    if (!mPending.empty()) mF->sentBehind++;
    if (!avsync_emulator::writeRecord(fd, msg)) {
        throw std::runtime_error(std::string("modem write: ") + strerror(errno));
    }
    mPending.push_back(Sent{atNs, msg.type, mSettleNext});
    mSettleNext = eventEpoch;
    (msg.type == Pelnora::AV_MSG_DL_TIME ? mReports : mResets)++;
}

Session::LateHost::LateHost(Session& session, int fd)
    : mSession(session), mFd(fd), mThread([this] { run(); }) {}

// A share of lateness that falls faster than the reports come would put a record before the one
// ahead of it: the channel keeps their order, so it waits for that one.
void Session::LateHost::deliver(const Delivery& d) {
    Delivery in = d;
    if (in.dueNs < mLastDueNs) in.dueNs = mLastDueNs;
    mLastDueNs = in.dueNs;
    {
        std::lock_guard<std::mutex> guard(mLock);
        mQueue.push_back(in);
        mOnTheirWay++;
    }
    mChanged.notify_one();
}

bool Session::LateHost::idle() {
    std::lock_guard<std::mutex> guard(mLock);
    return mOnTheirWay == 0;
}

void Session::LateHost::finish() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        mFinish = true;
    }
    mChanged.notify_one();
    if (mThread.joinable()) mThread.join();
}

void Session::LateHost::run() {
    try {
        for (;;) {
            Delivery d;
            {
                std::unique_lock<std::mutex> lock(mLock);
                mChanged.wait(lock, [this] { return mFinish || !mQueue.empty(); });
                if (mQueue.empty()) return;
                d = mQueue.front();
                mQueue.pop_front();
            }
            sleepUntil(d.dueNs);
            mSession.writeRecord(mFd, d.msg, d.atNs, d.eventEpoch);
            std::lock_guard<std::mutex> guard(mLock);
            mOnTheirWay--;
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "avsync_sim: the late host stopped: %s\n", e.what());
        mSession.mModemFailed = true;
    }
}

void Session::modemLoop(int64_t first) {
    const int fd = mModem.fd();
    const auto at = [first](double s) { return s < 0 ? INT64_MAX : first + int64_t(s * 1e9); };
    const int64_t end = mSchedule.endNs, hangupAt = at(mO.hangupAtS);
    const int64_t refuseAt = at(mO.refuseAtS);
    const int64_t refuseEnd =
            mO.refuseAtS < 0 ? INT64_MAX : refuseAt + int64_t(mO.refuseForS * 1e9);
    bool refusing = false;
    int stepEpoch = 0;  // the clock has stepped and no report has carried it yet
    std::vector<int64_t> steps = mSchedule.stepNs;
    std::sort(steps.begin(), steps.end());
    size_t stepped = 0;
    const int64_t resetEveryNs = static_cast<int64_t>(mO.resetEveryS * 1e9);
    int64_t resetDue = mO.resetEveryS > 0 ? first + resetEveryNs : INT64_MAX;
    const int echoFd = mModem.fdOf(kEchoNode);
    std::optional<LateHost> lateHost;
    if (mSchedule.late()) mLateHost = &lateHost.emplace(*this, fd);
    int64_t wildDue = mSchedule.wildNs;
    for (int64_t next = first; next < end && !gInterrupted; next += mIntervalNs) {
        sleepUntil(next);
        // Steps due at one tick are one event: the truth moves now; the answers at the report.
        if (stepped < steps.size() && next >= steps[stepped]) {
            stepEpoch = mWatch.eventSent();
            while (stepped < steps.size() && next >= steps[stepped]) stepped++;
        }
        if (mHungUp) {
            // The host goes on querying until the end.
        } else if (next >= hangupAt) {
            mModem.hangUp();
            mHungUp = true;
        } else {
            if (!refusing && next >= refuseAt && next < refuseEnd) {
                mModem.failWrites(EIO);
                refusing = true;
            } else if (refusing && next >= refuseEnd) {
                mModem.acceptWrites();
                refusing = false;
            }
            // A repeating reset due in a gap waits for its end, as --reset-at's does.
            const bool resetDueNow = next >= resetDue && !mSchedule.inGap(next);
            if (resetDueNow) {
                while (resetDue <= next) resetDue += resetEveryNs;
            }
            if (next == mSchedule.resetNs || resetDueNow) {
                sendReport(fd, Pelnora::AV_MSG_RESET, mWatch.eventSent());
            } else if (!mSchedule.inGap(next)) {
                sendReport(fd, Pelnora::AV_MSG_DL_TIME, stepEpoch);
                stepEpoch = 0;
                // A wild record due in a gap or at a reset goes with the next report.
                if (next >= wildDue) {
                    sendReport(fd, Pelnora::AV_MSG_DL_TIME, 0, true);
                    while (wildDue <= next) wildDue += mSchedule.wildEveryNs;
                }
            }
        }
        // The probe: half an interval later, so that the echo and the library never share a
        // moment (on the ordinary modem both go through the emulator's one thread), and from
        // this same thread, so that both readers are woken alike.
        sleepUntil(next + mIntervalNs / 2);
        sendProbe(echoFd);
    }
    if (lateHost) lateHost->finish();  // its last records go out before the modem is done
    mLateHost = nullptr;
    if (refusing) mModem.acceptWrites();
}

void Session::sendProbe(int fd) {
    drainEcho(fd);
    const int64_t at = nowNs();
    if (!avsync_emulator::writeRecord(fd, probeAt(at))) {
        throw std::runtime_error(std::string("probe write: ") + strerror(errno));
    }
}

void Session::replyLoop() {
    while (!mStopReplies && !mHungUp) {
        std::optional<AVSyncMsg> record = mModem.nextRecord(avsync_emulator::milliseconds(50));
        if (!record) continue;
        const int64_t arrived = nowNs();
        if (record->type != Pelnora::AV_MSG_INIT) {
            mF->otherRecords++;
            continue;
        }
        Sent sent;
        {
            std::lock_guard<std::mutex> guard(mLock);
            if (mPending.empty()) {
                mF->unasked++;
                continue;
            }
            sent = mPending.front();
            mPending.pop_front();
        }
        mReplies++;
        bool exact = false;
        const int64_t stamp = decodeLocalTimeNs(record->integer, record->fraction, &exact);
        if (exact && (stamp < sent.atNs || stamp > arrived)) mF->outOfOrder++;
        // The library took the event in before it read this record.
        if (sent.settles != 0) mWatch.eventSettled(sent.settles);
        if (sent.type != Pelnora::AV_MSG_DL_TIME) continue;
        mF->latencyUs.add(usBetween(sent.atNs, arrived));
        if (exact) mF->handlingUs.add(usBetween(sent.atNs, stamp));
    }
}

void Session::ask(int query, Answer* a) {
    const BackwardWatch::Mark mark = mWatch.before(query);
    long answer = 0;
    a->beforeNs = nowNs();
    if (query == kLatest) {
        VTAVSync::getDLAudioTimeStamp(&answer);
    } else {
        VTAVSync::getSteadyDLAudioTimeStamp(&answer);
    }
    a->afterNs = nowNs();
    a->seen = mWatch.after(query, mark, answer);
    a->asked = true;
    a->answer = answer;
    a->truthUs = truthUs(a->beforeNs + (a->afterNs - a->beforeNs) / 2);
}

void Session::queryLoop(QueryRecorder* recorder) {
    const int64_t periodNs = static_cast<int64_t>(1e9 / mO.rateHz);
    int64_t next = nowNs();
    while (!mStopQueries) {
        sleepUntil(next);
        Answer answers[kQueries];
        for (int q = 0; q < kQueries; q++) {
            if ((mO.measure >> q) & 1) ask(q, &answers[q]);
        }
        recorder->add(answers, mPublished.load(std::memory_order_acquire));
        mQueries++;
        const int64_t at = nowNs();
        next += periodNs;
        if (next < at - periodNs) next = at;  // a query that waited does not start a burst
    }
    recorder->flush();
}

void Session::progress(bool last) {
    if (!isatty(STDOUT_FILENO)) return;
    if (last) {
        printf("\r\033[K");
    } else {
        printf("\relapsed %.1f s  reports %d  replies %d  queries %d\033[K",
               static_cast<double>(nowNs() - mStartNs) / 1e9, mReports.load(), mReplies.load(),
               mQueries.load());
    }
    flushOut();
}

// The downlink thread has set its priority once it polls.
bool Session::waitUntilReady() {
    const int64_t give = nowNs() + 3000000000;
    while (avsync_emulator::peek(Pelnora::g_poll_cnt) == 0) {
        if (nowNs() > give || gInterrupted) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The host holds the library's lock over each stall, as a downlink thread that is not scheduled
// would: the reports queue in the channel meanwhile, and the latest query waits.
void Session::stallLoop() {
    for (const Schedule::Stall& stall : mSchedule.stalls) {
        if (stall.startNs >= mSchedule.endNs) continue;
        sleepUntil(stall.startNs);
        if (gInterrupted) return;
        Pelnora::g_lockAVsync.lock();
        const int64_t heldNs = nowNs();
        // As long as asked from the moment the lock is held: a host that takes it late (a loaded
        // machine, a reply under way) ends the stall late, not short.
        sleepUntil(heldNs + (stall.endNs - stall.startNs));
        const int64_t releasedNs = nowNs();
        Pelnora::g_lockAVsync.unlock();
        mStallMs.add(static_cast<double>(releasedNs - heldNs) / 1e6);
    }
}

// The library's health report as text, through a pipe: it is a few hundred bytes, well within
// a pipe's room, so the write end is closed before the read.
std::string Session::healthReport() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return "";
    VTAVSync::dump(ends[1]);
    close(ends[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(ends[0], buf, sizeof(buf))) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(ends[0]);
    return text;
}

Session::HealthDumps::HealthDumps(double everyS) : mEveryNs(static_cast<int64_t>(everyS * 1e9)) {
    if (everyS <= 0) return;
    if (pipe2(mPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("health report pipe: ") + strerror(errno));
    }
    mDrain = std::thread([this] {
        char buf[4096];
        for (ssize_t n; (n = read(mPipe[0], buf, sizeof(buf))) != 0;) {
            if (n < 0 && errno != EINTR) break;
        }
    });
    mWriter = std::thread([this] {
        for (int64_t next = nowNs() + mEveryNs; !mStop; next += mEveryNs) {
            sleepUntil(next);
            if (mStop) break;
            const int64_t start = nowNs();
            VTAVSync::dump(mPipe[1]);
            const double ms = static_cast<double>(nowNs() - start) / 1e6;
            mCount++;
            mSlowestMs = std::max(mSlowestMs, ms);
        }
    });
}

void Session::HealthDumps::stop(Figures* f) {
    if (mEveryNs <= 0 || !mWriter.joinable()) return;
    mStop = true;
    mWriter.join();
    close(mPipe[1]);  // the drain reads to the end
    mDrain.join();
    close(mPipe[0]);
    f->dumping = true;
    f->dumps = mCount;
    f->slowestDumpMs = mSlowestMs;
}

Session::HealthDumps::~HealthDumps() {
    Figures ignored;
    stop(&ignored);
}

void Session::run(Figures* f) {
    mF = f;
    const bool thin = mO.mode == ModemMode::kThin;
    fputs(headerText(mO, mModem.node()).c_str(), stdout);
    flushOut();

    mStartNs = nowNs();
    mClock = ModemClock{mStartNs, static_cast<int64_t>(llround(mO.offsetS * 1e6)), mO.ppm};
    std::vector<std::thread> load, queriers;
    // Should the start fail, the query threads end before the exception leaves.
    struct Joiner {
        std::vector<std::thread>& threads;
        std::atomic<bool>& stop;
        ~Joiner() {
            stop = true;
            for (auto& t : threads) {
                if (t.joinable()) t.join();
            }
        }
    } joiner{queriers, mStopQueries}, unload{load, mStopQueries};
    for (int i = 0; i < mO.load; i++) {
        load.emplace_back([this] {
            while (!mStopQueries.load(std::memory_order_relaxed)) {
            }
        });
    }
    for (int i = 0; i < mO.threads; i++) {
        // Each thread gets its recorder, not an index into the list, which moves as it grows.
        QueryRecorder* recorder =
                mRecorders.emplace_back(std::make_unique<QueryRecorder>(i, mStartNs, mCsv)).get();
        queriers.emplace_back([this, recorder] { queryLoop(recorder); });
    }

    // The constructor returns once the modem is ready: it looks once a second.
    auto created =
            std::async(std::launch::async, [] { return android::sp<VTAVSync>(new VTAVSync()); });
    const int64_t readyAt = mStartNs + static_cast<int64_t>(mO.readyDelayS * 1e9);
    bool ready = mO.readyDelayS == 0;
    while (created.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (!ready && nowNs() >= readyAt) {
            if (thin) {
                mModem.setThinState("state=6\n");
            } else {
                mModem.setModemState(avsync_emulator::kModemReady);
            }
            ready = true;
        }
        progress(false);
    }
    android::sp<VTAVSync> sync = created.get();
    if (!mModem.nextRecord(std::chrono::milliseconds(3000))) f->noFirstReport = true;
    if (!waitUntilReady()) throw std::runtime_error("the downlink thread did not start");

    // The limit's echo, on a node of the channel's kind, scheduled as the downlink thread is.
    mModem.addNode(kEchoNode, true);
    f->echoNice = avsync_emulator::downlinkThreadNice();
    auto echo = std::make_unique<avsync_emulator::HostEcho>(
            kEchoNode,
            avsync_emulator::loggingLikeTheLibrary(
                    kEchoTag,
                    [this](const uint8_t* record, int64_t readNs, int64_t replyNs) {
                        const int64_t sent = probeTime(record);
                        mOneWayUs.add(usBetween(sent, readNs));
                        mLogUs.add(usBetween(readNs, replyNs));
                        mLimitUs.add(usBetween(sent, replyNs));
                    }),
            f->echoNice);
    const int cpu = shareOneCpu(avsync_emulator::downlinkThreadId(), echo->threadId());
    fputs(limitText(kEchoNode, f->echoNice, cpu).c_str(), stdout);
    flushOut();

    const int64_t first = nowNs() + 1000000;
    mSchedule = scheduleOf(mO, first);
    mSteppedClock = mClock;
    for (size_t i = 0; i < mSchedule.stepNs.size(); i++) {
        mSteppedClock.steps.push_back({mSchedule.stepNs[i], llround(mO.stepUs[i])});
    }
    mPublished.store(&mSchedule, std::memory_order_release);
    std::thread replies([this] { replyLoop(); });
    std::thread stalls([this] { stallLoop(); });
    HealthDumps dumps(mO.dumpEveryS);
    std::thread modem([this, first] {
        try {
            modemLoop(first);
        } catch (const std::exception& e) {
            fprintf(stderr, "avsync_sim: the modem stopped: %s\n", e.what());
            mModemFailed = true;
        }
        mModemDone = true;
    });
    while (!mModemDone) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        progress(false);
    }
    modem.join();
    stalls.join();
    dumps.stop(f);
    // The last replies: a reply held back by refused writes comes within a second of the end.
    const int64_t graceEnd = nowNs() + 2000000000;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mLock);
            if (mPending.empty() || mHungUp) break;
        }
        if (nowNs() > graceEnd || gInterrupted) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    mStopQueries = true;
    for (auto& t : queriers) t.join();
    for (auto& t : load) t.join();
    mLengthS = static_cast<double>(nowNs() - mStartNs) / 1e9;
    mStopReplies = true;
    replies.join();
    progress(true);
    const std::string report = healthReport();
    f->steadyRestarts = restartsInReport(report);
    f->steadyRatePpm = rateInReport(report);
    if (mO.dump) {
        fputs("\nhealth report:\n", stdout);
        fputs(report.c_str(), stdout);
        flushOut();
    }

    // The thread sees its run flag when a poll returns: records that it ignores wake it, so the
    // object goes without waiting out the idle poll.
    const int64_t destroyStart = nowNs();
    auto destroyed = std::async(std::launch::async, [&sync] { sync.clear(); });
    while (destroyed.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (!mHungUp) mModem.sendRecord(0, 0, 0);
    }
    f->destroyMs = static_cast<double>(nowNs() - destroyStart) / 1e6;
    echo.reset();

    f->limitUs = std::move(mLimitUs);
    f->oneWayUs = std::move(mOneWayUs);
    f->logUs = std::move(mLogUs);
    f->measure = mO.measure;
    f->settleUs = mO.settleUs;
    f->stallMs = std::move(mStallMs);
    f->gap = mSchedule.gapStartNs != Schedule::kNever;
    f->stalls = !mSchedule.stalls.empty();
    f->steps = !mSchedule.stepNs.empty();
    f->late = mSchedule.late();
    f->seed = mO.seed;
    for (const auto& r : mRecorders) {
        for (int q = 0; q < kQueries; q++) f->query[q].merge(r->figures[q]);
    }
    f->reports = mReports;
    f->resets = mResets;
    f->replies = mReplies;
    {
        std::lock_guard<std::mutex> guard(mLock);
        f->lost = static_cast<int>(mPending.size());
    }
    f->modemFailed = mModemFailed;
    f->interrupted = gInterrupted;
}

}  // namespace avsync_sim
