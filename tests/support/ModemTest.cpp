// SPDX-License-Identifier: Apache-2.0
#include "ModemTest.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/syscall.h>

#include <fstream>
#include <thread>

#include "BusyModem.h"

namespace avsync_test {

using Pelnora::VTAVSync;

namespace {

// Drives the library object through calls that may block and checks what it logs and sends. Those
// calls run through std::async, and the fixture keeps their futures so that TearDown can finish
// them. The expect helpers walk the captured log, keep the matched line in mLast and throw when a
// line is missing; expectReport also reads the record that reached the modem. A session needs the
// modem first, then the object, then its startup lines and the thread's, since the helpers use
// mModem unchecked.
constexpr char kReportLinePattern[] = "avInit, st ([0-9a-f]+), int=([0-9a-f]+), frac=([0-9a-f]+)";

// Names the caller's line in every failure of the helper it is made in.
::testing::ScopedTrace traceAt(const CallSite& site) {
    return ::testing::ScopedTrace(site.file, site.line, "called from here");
}

}  // namespace

long query() {
    long timestamp = -12345;
    VTAVSync::getDLAudioTimeStamp(&timestamp);
    return timestamp;
}

long steadyQuery() {
    long timestamp = -12345;
    VTAVSync::getSteadyDLAudioTimeStamp(&timestamp);
    return timestamp;
}

void awaitTheRecordPath() {
    // Nothing is done under the lock: getting it is enough, as the holder must have let it go.
    android::Mutex::Autolock lock(Pelnora::g_lockAVsync);
}

bool inPoll(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    // The kernel's file starts with the call's number, or with a word such as "running" when the
    // thread is not blocked; the extraction then fails and leaves 0 or -1, neither of them a poll.
    file >> number;
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
}

milliseconds between(const LogLine& a, const LogLine& b) {
    // Cut to whole milliseconds, so 1.9 ms gives 1; negative when |b| came before |a|.
    return std::chrono::duration_cast<milliseconds>(b.when - a.when);
}

std::string modeName(const ::testing::TestParamInfo<ModemMode>& info) {
    return info.param == ModemMode::kThin ? "Thin" : "Ordinary";
}

void ModemTest::SetUp() {
    log().start(getenv("AVSYNC_TEST_ECHO") != nullptr);
    log().clear();
    // By design the downlink thread reports its descriptor at error priority.
    allowErrors("g_fd_avsync =[0-9]+");
}

void ModemTest::TearDown() {
    // A test that stopped early may have left a constructor waiting for the modem, or a reply
    // waiting to be written that holds a query or the destructor: the modem gives them what they
    // wait for.
    if (mModem &&
        (mSync != nullptr || mCreating.valid() || mDestroying.valid() || !mQueries.empty())) {
        mModem->comeUp();
    }
    // Dropping the last reference to a std::async result waits for its task, so this can block
    // until the queries return. That is why the modem comes up first.
    mQueries.clear();
    // A constructor that finished late hands its object to mSync here, so that destroySync() below
    // still destroys it.
    if (mCreating.valid()) created(kPrompt);
    if (mDestroying.valid()) kickUntil(mDestroying);
    if (mSync != nullptr) destroySync();
    // Checked after the destruction, so that error lines logged during it count too.
    for (const LogLine& line : log().unexpectedErrors(mAllowedErrors)) {
        ADD_FAILURE() << "unexpected error line: " << line.message;
    }
    // Goes last, because kickUntil() sends its records through it.
    mModem.reset();
}

EmulatedModem& ModemTest::startModem(const ModemOptions& options) {
    mModem = std::make_unique<EmulatedModem>(options);
    return *mModem;
}

VTAVSync& ModemTest::createSync() {
    mSync = new VTAVSync();
    return *mSync;
}

void ModemTest::createSyncLater() {
    mCreating =
            std::async(std::launch::async, [] { return android::sp<VTAVSync>(new VTAVSync()); });
}

bool ModemTest::created(milliseconds wait) {
    if (mCreating.valid()) {
        if (mCreating.wait_for(wait) != std::future_status::ready) return false;
        // get() leaves the future invalid, so a later call skips the wait and answers from mSync
        // alone.
        mSync = mCreating.get();
    }
    return mSync != nullptr;
}

VTAVSync& ModemTest::startSession(CallSite site) {
    createSync();
    expectStartup(mModem->mode() == ModemMode::kThin ? 1 : 0, mModem->node(), site);
    expectThreadStart(site);
    return *mSync;
}

VTAVSync& ModemTest::startSession(const ModemOptions& options, CallSite site) {
    startModem(options);
    return startSession(site);
}

void ModemTest::kickUntil(std::future<void>& done) {
    // The thread looks at its run flag only when a poll returns: give it records it ignores.
    while (done.wait_for(20ms) != std::future_status::ready) {
        // Nothing is sent until the poll count shows a thread registered for polling.
        if (mModem && peek(Pelnora::g_poll_cnt) > 0) mModem->sendRecord(0, 0, 0);
    }
    // Passes on an exception thrown in the task.
    done.get();
}

void ModemTest::destroySync() {
    // Cleared on another thread because the clear may block until the downlink thread ends, and
    // this thread has to send the kicks meanwhile.
    std::future<void> done = std::async(std::launch::async, [this] { mSync.clear(); });
    kickUntil(done);
}

milliseconds ModemTest::destroySyncUnaided() {
    const auto start = std::chrono::steady_clock::now();
    mSync.clear();
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

void ModemTest::destroySyncLater() {
    mDestroying =
            std::async(std::launch::async, [sync = std::move(mSync)]() mutable { sync.clear(); });
}

bool ModemTest::destroyed(milliseconds wait) {
    // Without a pending destruction the answer is whether the fixture still holds an object: true
    // after an earlier call collected the result, and also before any object was created.
    if (!mDestroying.valid()) return mSync == nullptr;
    if (mDestroying.wait_for(wait) != std::future_status::ready) return false;
    mDestroying.get();
    return true;
}

std::shared_future<long> ModemTest::queryLater() {
    mQueries.push_back(std::async(std::launch::async, query).share());
    return mQueries.back();
}

void ModemTest::holdAReply(ReplyHold hold) {
    if (hold == ReplyHold::kRefused) {
        startSession(ModemOptions::ordinary().withFaults());
        allowErrors(kRefusedLines);
        for (int i = 0; i < 3; i++) {
            // Modem time is the local clock in microseconds, so both clocks advance at the same
            // rate over the three reports.
            sendDLTime(*mModem, monotonicNs() / 1000);
            expectReport();
        }
        mModem->failWrites(EIO);
        sendDLTime(*mModem, monotonicNs() / 1000);
        // The first refusal in the log shows that the reply has begun its attempts, so the caller
        // finds the record path already held.
        expectLine(kError, "write avInit failed: retry=0, ret=-1, errno=5, Input/output error");
    } else {
        // Each report is a second of modem time after the last, sent at once: the steady clock
        // restarts at each of them, and is known.
        startSession(ModemOptions::thin());
        allowErrors(kFullLines);
        ASSERT_GT(mModem->stopReadingUntilFull(), 0) << "the channel never filled";
    }
}

void ModemTest::refuseTheReplyTo(const Pelnora::AVSyncMsg& report, CallSite site) {
    allowErrors(kRefusedLines);
    allowErrors(kDeadChannelLines);
    allowErrors(kDroppedOnHangUp);
    // Set before the record is sent, so that the first write of its reply already meets the error.
    mModem->failWrites(EIO);
    mModem->sendRecord(report.type, report.integer, report.fraction);
    expectLine(kError, "write avInit failed: retry=0, ret=-1, errno=5, Input/output error", kPrompt,
               site);
}

unsigned ModemTest::expectDroppedOnHangUp(CallSite site) {
    const std::vector<std::string> dropped =
            expectLineMatching(kError, kDroppedOnHangUp, kPrompt, site);
    // The group holds the digits after 0x, hence base 16: "0x18" in the line gives 24.
    return static_cast<unsigned>(std::stoul(dropped.at(1), nullptr, 16));
}

size_t ModemTest::countMatching(int priority, const std::string& pattern) const {
    const std::regex re(pattern);
    size_t n = 0;
    for (const LogLine& line : LogCapture::instance().lines()) {
        n += line.priority == priority && std::regex_match(line.message, re);
    }
    return n;
}

void ModemTest::missingLine(const std::string& what, int priority, CallSite site) {
    ADD_FAILURE_AT(site.file, site.line) << "no log line " << what << " at priority " << priority;
    // Thrown rather than returned, so that callers may use the line they asked for without
    // checking it.
    throw MissingLine("the test stopped at a missing log line");
}

LogLine ModemTest::expectLine(int priority, const std::string& text, milliseconds timeout,
                              CallSite site) {
    std::optional<LogLine> line = log().next(priority, text, timeout);
    if (!line) missingLine("\"" + text + "\"", priority, site);
    return mLast = *line;
}

std::vector<std::string> ModemTest::expectLineMatching(int priority, const std::string& pattern,
                                                       milliseconds timeout, CallSite site) {
    auto match = log().nextMatching(priority, pattern, timeout, &mLast);
    if (!match) missingLine("matching \"" + pattern + "\"", priority, site);
    return *match;
}

int64_t ModemTest::expectStartup(int mode, const char* node, CallSite site) {
    expectLine(kWarn, "VTAVSync enter!!! thin_md_mode:" + std::to_string(mode), kPrompt, site);
    expectLine(kWarn, std::string("initFD done, g_fd_name: ") + node, kPrompt, site);
    // The descriptor must be 1 or more: a failed open, logged as -1, does not match, nor does 0.
    expectLineMatching(kWarn, std::string("open ") + node + " done, fd=[1-9][0-9]*", kPrompt, site);
    expectLine(kInfo, mode == 1 ? "MD ready" : "YMDL status:MD ready", kPrompt, site);
    return expectReport(kPrompt, site);
}

pid_t ModemTest::expectThreadStart(CallSite site) {
    LogLine entry = expectLine(kWarn, "[AVSYNC] downlink_thread() entry", kPrompt, site);
    expectLine(kError, "g_fd_avsync =" + std::to_string(Pelnora::g_fd_avsync), kPrompt, site);
    if (!waitUntil([] { return peek(Pelnora::g_poll_cnt) > 0; })) {
        ADD_FAILURE_AT(site.file, site.line) << "the thread never registered for polling";
    }
    return mDownlinkThread = entry.tid;
}

int64_t ModemTest::expectReport(milliseconds timeout, CallSite site) {
    auto trace = traceAt(site);
    const std::vector<std::string> line =
            expectLineMatching(kInfo, kReportLinePattern, timeout, site);
    // Parsed as unsigned and then cast, since a 64-bit value printed in hex with its top bit set
    // would not fit a signed parse.
    const int64_t st = static_cast<int64_t>(std::stoull(line.at(1), nullptr, 16));
    // The log line is awaited first and the record after it, each with the full |timeout|, so a
    // call can take up to twice that long.
    std::optional<Pelnora::AVSyncMsg> record = mModem->nextRecord(timeout);
    if (!record) {
        ADD_FAILURE_AT(site.file, site.line) << "no local time report on the wire";
        return st;
    }
    // Encoding the logged time again ties three things together: the logged time, the logged
    // integer and fraction, and the record on the wire.
    const Pelnora::AVSyncMsg expected = Pelnora::encodeLocalTime(st);
    EXPECT_EQ(record->type, Pelnora::AV_MSG_INIT);
    EXPECT_EQ(record->integer, std::stoul(line.at(2), nullptr, 16)) << "the logged integer";
    EXPECT_EQ(record->fraction, std::stoul(line.at(3), nullptr, 16)) << "the logged fraction";
    EXPECT_EQ(record->integer, expected.integer) << "the send time's seconds";
    EXPECT_EQ(record->fraction, expected.fraction) << "the send time's fraction";
    return st;
}

bool ModemTest::waitUntil(const std::function<bool()>& done, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // The deadline is looked at only after |done| failed, so the condition is tested at least
        // once even with a zero timeout.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace avsync_test
