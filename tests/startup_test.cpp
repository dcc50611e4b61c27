// SPDX-License-Identifier: Apache-2.0
// Bringing the channel up: the mode property, the open, the modem's readiness and the first local
// time report; and closing the channel again.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include <cutils/properties.h>

#include "ModemTest.h"

namespace avsync_test {
namespace {

using Pelnora::VTAVSync;

// Pauses of the library are one second or 500 ms; a test accepts them this much early.
constexpr milliseconds kEarly = 100ms;

// Whether every other thread of the process sleeps in a poll, or in a timed sleep as a
// sanitizer's own thread does between its rounds.
bool othersSettled() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool settled = true;
    const pid_t self = gettid();
    while (const struct dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.' || std::stoi(e->d_name) == self) continue;
        std::ifstream file(std::string("/proc/self/task/") + e->d_name + "/syscall");
        long number = -1;
        file >> number;
        settled = settled && (inPoll(std::stoi(e->d_name)) || number == SYS_nanosleep ||
                              number == SYS_clock_nanosleep);
    }
    closedir(tasks);
    return settled;
}

// A test that frees descriptor 0 for the library's open holds it before the emulation starts, and
// closes it once the emulation's threads have settled in their polls. None of the emulation's own
// descriptors may be at 0 when it is closed (a worker whose wakeup descriptor is closed sends its
// wakeups into whatever takes the number next, or sleeps for good), and its threads open
// descriptors as they start (umockdev's worker makes its main loop's when it first runs), which
// on a loaded host would take descriptor 0 before the library's open.
void holdDescriptorZero() {
    if (fcntl(0, F_GETFD) < 0) open("/dev/null", O_RDONLY);  // the lowest free: 0
}

// Summary lines of the local time report in the log so far.
size_t reportLines(LogCapture& log) {
    // rfind with position 0 can match only at the very start of the message, so a line that merely
    // contains the text is not counted; each comparison adds 0 or 1.
    size_t n = 0;
    for (const LogLine& line : log.lines()) n += line.message.rfind("avInit, st ", 0) == 0;
    return n;
}

// --- The mode property and the node it selects ---

struct ModeCase {
    const char* name;
    const char* value;  // nullptr: not set
    // The number the library must store, which need not be 0 or 1: "2" is kept as 2 and a value
    // out of range as the nearest int limit.
    int mode;
    // Whether the thin node must be chosen; in the table this holds just for the cases whose mode
    // is exactly 1.
    bool thin;
};

class ModePropertyTest : public ModemTest, public ::testing::WithParamInterface<ModeCase> {};

// Sets the property by itself, brings the library up and then compares the stored mode, the node
// name and the number of state queries with the case, and last makes sure that the other node
// stayed silent.
TEST_P(ModePropertyTest, SelectsModeAndNode) {
    const ModeCase& c = GetParam();
    // Both nodes exist and both modems are ready: only the wire tells which one was chosen.
    EmulatedModem& m = startModem(ModemOptions::of(c.thin ? ModemMode::kThin : ModemMode::kOrdinary)
                                          .withoutModeProperty());
    // The node that must not be used. It exists too, so a wrong choice would open without an error
    // and show up as a record there.
    const char* other = c.thin ? kOrdinaryNode : kThinNode;
    m.addNode(other);
    if (!c.thin) m.setThinState("state=6\n");
    // Set before the library object is created, since start-up reads the mode. A null value leaves
    // the key unset, which is not the same case as a stored "0".
    if (c.value) property_set(kModeProperty, c.value);

    createSync();
    expectStartup(c.mode, m.node());
    EXPECT_EQ(Pelnora::g_thin_md_mode, c.mode);
    EXPECT_STREQ(Pelnora::g_fd_name, m.node());
    // The state query belongs to the ordinary modem. That modem is ready at the first look, so
    // exactly one query is due; the thin path reads a state attribute and makes none.
    EXPECT_EQ(m.stateQueries(), c.thin ? 0 : 1);
    EXPECT_TRUE(m.quietFor(100ms, other)) << "a record went to " << other;
}

// The out-of-range values are chosen so that cutting off the high bits would give 1 and select the
// thin modem: 4294967297 is 2^32 + 1, -4294967295 is -2^32 + 1 and 18446744073709551617 is 2^64 +
// 1. With saturation they become an int limit, which selects the ordinary modem.
INSTANTIATE_TEST_SUITE_P(
        Values, ModePropertyTest,
        ::testing::Values(ModeCase{"Unset", nullptr, 0, false},  // the default "0"
                          ModeCase{"Zero", "0", 0, false}, ModeCase{"One", "1", 1, true},
                          // converted as atoi does
                          ModeCase{"LeadingZero", "01", 1, true},
                          ModeCase{"PlusSign", "+1", 1, true},
                          ModeCase{"LeadingBlank", " 1", 1, true},
                          ModeCase{"TrailingLetters", "1abc", 1, true},
                          // any other number is the ordinary modem, stored as converted
                          ModeCase{"Two", "2", 2, false}, ModeCase{"MinusOne", "-1", -1, false},
                          ModeCase{"Text", "text", 0, false},
                          ModeCase{"LeadingTabAndNewline", "\t\n1", 1, true},
                          // out of range: saturated, never wrapped around to 1
                          ModeCase{"AboveInt", "4294967297", INT32_MAX, false},
                          ModeCase{"BelowInt", "-4294967295", INT32_MIN, false},
                          ModeCase{"AboveLong", "18446744073709551617", INT32_MAX, false}),
        CaseName());

// --- The open ---

using StartupTest = ModemTest;

// Creation blocks while the node is missing, so it runs in the background and this thread follows
// it through the log. Once the node is added, the same creation must finish, and a report from the
// modem must be answered.
TEST_F(StartupTest, OpenIsRetriedEvery500msUntilTheNodeAppears) {
    EmulatedModem& m = startModem(ModemOptions::ordinary().withoutChannel());
    createSyncLater();
    allowErrors(
            "open dev failed: retry=[0-9]+, g_fd_avsync=-1, errno=2, No such file or directory");

    // Two seconds without the node: a retry every 500 ms, counted up.
    std::vector<LogLine> failed;
    // The retry number is part of the expected text, so a counter that stood still or skipped a
    // value would fail here. Four lines give the three gaps measured below.
    for (int retry = 0; retry < 4; retry++) {
        failed.push_back(expectLine(kError, "open dev failed: retry=" + std::to_string(retry) +
                                                    ", g_fd_avsync=-1, errno=2, "
                                                    "No such file or directory"));
    }
    // A gap may be as short as 400 ms, for timer tolerance, but must stay under two full pauses of
    // 500 ms.
    for (size_t i = 1; i < failed.size(); i++) {
        EXPECT_GE(between(failed[i - 1], failed[i]), 500ms - kEarly) << "retry " << i;
        EXPECT_LT(between(failed[i - 1], failed[i]), 1000ms) << "retry " << i;
    }
    EXPECT_EQ(Pelnora::g_fd_avsync, -1);  // the failed result, while retrying
    EXPECT_FALSE(created());

    // The node appears while the library is pausing, so the next attempt finds it; two seconds
    // leave room for several attempts.
    m.addChannel();
    auto match = expectLineMatching(kWarn, "open /dev/ymdl_imsdc done, fd=([0-9]+)", 2000ms);
    ASSERT_TRUE(created(kPrompt));
    EXPECT_EQ(std::stoi(match[1]), Pelnora::g_fd_avsync);
    EXPECT_GT(Pelnora::g_fd_avsync, 0);
    expectLine(kInfo, "YMDL status:MD ready");
    expectReport();
    expectThreadStart();
    // The report read before was start-up's own; this one is the reply to a record, which shows
    // that the downlink thread serves the reopened channel. Integer 3 with fraction 0 is three
    // seconds, stored as 3000000 microseconds.
    modem().sendRecord(Pelnora::AV_MSG_DL_TIME, 3, 0);
    expectReport();
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 3000000);
}

TEST_F(StartupTest, ChannelStaysOffDescriptorZero) {
    // A host that runs with its standard input closed: the open would yield descriptor 0,
    // which everywhere means "no device".
    holdDescriptorZero();
    EmulatedModem& m = startModem(ModemMode::kThin);
    ASSERT_TRUE(waitUntil(othersSettled)) << "the emulation's threads never settled";
    close(0);
    ASSERT_EQ(fcntl(0, F_GETFD), -1) << "descriptor 0 must be free for this test";

    createSync();
    auto match = expectLineMatching(kWarn, "open /dev/wwanD0IMSDC done, fd=([0-9]+)");
    EXPECT_GT(Pelnora::g_fd_avsync, 0);
    EXPECT_EQ(std::stoi(match[1]), Pelnora::g_fd_avsync);
    EXPECT_TRUE(m.nextRecord().has_value());
    destroySync();
    EXPECT_EQ(Pelnora::g_fd_avsync, 0);
}

// The channel is closed on exec, so that a child the host runs (system(), a helper) does not
// hold the modem's channel; also once moved off descriptor 0.
struct CloseOnExecCase {
    const char* name;
    ModemMode mode;
    // True makes the open land on descriptor 0 first, so that the channel has to be moved. The
    // close-on-exec flag belongs to the descriptor and not to the open file, and a plain dup does
    // not carry it over, so the moved descriptor needs a check of its own.
    bool stdinClosed;
};

class CloseOnExecTest : public ModemTest, public ::testing::WithParamInterface<CloseOnExecCase> {};

TEST_P(CloseOnExecTest, ChannelIsClosedOnExec) {
    if (GetParam().stdinClosed) holdDescriptorZero();
    startModem(GetParam().mode);
    if (GetParam().stdinClosed) {
        ASSERT_TRUE(waitUntil(othersSettled)) << "the emulation's threads never settled";
        close(0);
        ASSERT_EQ(fcntl(0, F_GETFD), -1) << "descriptor 0 must be free for this test";
    }
    startSession();
    const int flags = fcntl(Pelnora::g_fd_avsync, F_GETFD);
    ASSERT_GE(flags, 0) << strerror(errno);
    EXPECT_TRUE(flags & FD_CLOEXEC) << "fd=" << Pelnora::g_fd_avsync;
    EXPECT_EQ(fcntl(Pelnora::g_fd_avsync, F_GETFL) & O_ACCMODE, O_RDWR);
}

INSTANTIATE_TEST_SUITE_P(Channels, CloseOnExecTest,
                         ::testing::Values(CloseOnExecCase{"Ordinary", ModemMode::kOrdinary, false},
                                           CloseOnExecCase{"Thin", ModemMode::kThin, false},
                                           CloseOnExecCase{"OffDescriptorZero", ModemMode::kThin,
                                                           true}),
                         CaseName());

// --- Readiness: the thin modem's state attribute, the ordinary modem's state query ---

struct ReadinessCase {
    const char* name;
    ModemMode mode;
    // Applied before the library starts, so that its first look already sees this state. A plain
    // function pointer is enough because the lambdas in the table capture nothing.
    void (*state)(EmulatedModem& m);  // what the modem shows at the start
    // True if the first look must end the wait; false if the library must go on looking until the
    // test changes the state.
    bool ready;
    bool failLines;  // thin: "read boot status fail" at every look
};

class ReadinessTest : public ModemTest, public ::testing::WithParamInterface<ReadinessCase> {};

// Measures from the line that tells of the open. A ready modem must be noticed without a pause;
// for any other state the test watches about two seconds of looking, then makes the modem ready
// and expects start-up to complete.
TEST_P(ReadinessTest, LooksOnceASecondUntilReady) {
    const ReadinessCase& c = GetParam();
    const bool thin = c.mode == ModemMode::kThin;
    EmulatedModem& m = startModem(c.mode);
    c.state(m);
    createSyncLater();
    expectLineMatching(kWarn, std::string("open ") + m.node() + " done, fd=[0-9]+");
    const LogLine opened = lastLine();
    const char* readyLine = thin ? "MD ready" : "YMDL status:MD ready";
    if (c.ready) {
        LogLine ready = expectLine(kInfo, readyLine);
        EXPECT_LT(between(opened, ready), 500ms) << "ready at the first look, without a pause";
        if (!thin) {
            EXPECT_EQ(m.stateQueries(), 1);
        }
    } else if (thin) {
        // Two seconds of looking, once a second; only an empty read is logged.
        EXPECT_FALSE(created(2200ms));
        if (c.failLines) {
            allowErrors("read boot status fail");
            // The two calls must find two different lines: the same line found twice would give a
            // gap of zero and fail the check below.
            LogLine a = expectLine(kError, "read boot status fail");
            LogLine b = expectLine(kError, "read boot status fail");
            EXPECT_GE(between(a, b), 1000ms - kEarly);
        } else {
            EXPECT_EQ(log().count(kError, "read boot status fail"), 0u);
        }
    } else {
        // Three queries, at 0 s, 1 s and 2 s.
        ASSERT_TRUE(waitUntil([&] { return m.stateQueries() >= 3; }, 2000ms + kPrompt));
        const auto times = m.stateQueryTimes();
        // Three queries give two gaps. Each may be 100 ms early, but at 1500 ms it would no longer
        // be a one-second pause.
        for (size_t i = 1; i < 3; i++) {
            EXPECT_GE(times[i] - times[i - 1], 1000ms - kEarly) << "query " << i;
            EXPECT_LT(times[i] - times[i - 1], 1500ms) << "query " << i;
        }
        EXPECT_FALSE(created());
    }
    // Up to here no ready line may have been written. The state changes while the library is
    // between two looks, so the line is due within about one second; two are allowed.
    if (!c.ready) {
        EXPECT_EQ(log().count(kInfo, readyLine), 0u);
        if (thin) {
            m.setThinState("state=6\n");
        } else {
            m.setModemState(kModemReady);
        }
        expectLine(kInfo, readyLine, 2000ms);
    }
    ASSERT_TRUE(created(kPrompt));
    expectReport();
}

// Keeps apart two cases that look alike: a null content removes the attribute, while "" leaves it
// in place with nothing to read.
void thinState(EmulatedModem& m, const char* content) {
    if (content) {
        m.setThinState(content);
    } else {
        m.removeThinState();
    }
}

// The last two values of each case are ready and failLines. By the seven-byte rule "state=61" is
// compared as "state=6" and is ready, while "state" has five bytes and cannot match. Only the
// empty attribute expects an error line at each look.
INSTANTIATE_TEST_SUITE_P(
        States, ReadinessTest,
        ::testing::Values(
                ReadinessCase{"ThinReady", ModemMode::kThin,
                              [](EmulatedModem& m) { thinState(m, "state=6\n"); }, true, false},
                // only the first seven bytes count
                ReadinessCase{"ThinReadyWithMoreDigits", ModemMode::kThin,
                              [](EmulatedModem& m) { thinState(m, "state=61"); }, true, false},
                ReadinessCase{"ThinOtherState", ModemMode::kThin,
                              [](EmulatedModem& m) { thinState(m, "state=5\n"); }, false, false},
                ReadinessCase{"ThinShorterThanState", ModemMode::kThin,
                              [](EmulatedModem& m) { thinState(m, "state"); }, false, false},
                // an empty read is logged at every look; no attribute is silent
                ReadinessCase{"ThinEmpty", ModemMode::kThin,
                              [](EmulatedModem& m) { thinState(m, ""); }, false, true},
                ReadinessCase{"ThinMissing", ModemMode::kThin,
                              [](EmulatedModem& m) { thinState(m, nullptr); }, false, false},
                ReadinessCase{"OrdinaryReady", ModemMode::kOrdinary,
                              [](EmulatedModem& m) { m.setModemState(kModemReady); }, true, false},
                ReadinessCase{"OrdinaryState0", ModemMode::kOrdinary,
                              [](EmulatedModem& m) { m.setModemState(0); }, false, false},
                ReadinessCase{"OrdinaryState1", ModemMode::kOrdinary,
                              [](EmulatedModem& m) { m.setModemState(1); }, false, false},
                ReadinessCase{"OrdinaryState3", ModemMode::kOrdinary,
                              [](EmulatedModem& m) { m.setModemState(3); }, false, false},
                ReadinessCase{"OrdinaryNothingStored", ModemMode::kOrdinary,
                              [](EmulatedModem& m) { m.setModemStateSilent(); }, false, false}),
        CaseName());

// Makes the query fail with one error, then with another, then succeed. The log must gain one line
// for each error, however often the query is repeated, and the wait must survive both.
TEST_F(StartupTest, FailingStateQueryIsLoggedOnceForEachErrorAndWaitedOut) {
    // A channel node that is not a modem answers the state query with ENOTTY.
    EmulatedModem& m = startModem(ModemMode::kOrdinary);
    m.failStateQueries(ENOTTY);
    // The fixture fails a test on error lines that were not announced, so both expected errors are
    // named before creation starts: 25 is ENOTTY and 5 is EIO.
    allowErrors("ymdl query md status failed: fd=[0-9]+, errno=(25|5), .*");
    createSyncLater();
    auto first = expectLineMatching(kError,
                                    "ymdl query md status failed: fd=([0-9]+), errno=25, "
                                    "Inappropriate ioctl for device");
    EXPECT_EQ(first.at(1), std::to_string(peek(Pelnora::g_fd_avsync)));
    // Waiting for a third query makes the count below meaningful: the failure has been repeated by
    // then, so a single line shows that the repeats were kept silent.
    ASSERT_TRUE(waitUntil([&] { return m.stateQueries() >= 3; }, 2000ms + kPrompt))
            << "queried once a second";
    EXPECT_FALSE(created()) << "still waiting";
    EXPECT_EQ(log().count(kError, first.at(0)), 1u) << "the same failure is logged once";

    // A different error must be logged even though the query was failing already, so the silence
    // holds for the same error and not for failures as such.
    m.failStateQueries(EIO);
    auto second = expectLineMatching(kError,
                                     "ymdl query md status failed: fd=[0-9]+, errno=5, "
                                     "Input/output error",
                                     2000ms);
    m.failStateQueries(0);  // the modem is ready
    expectLine(kInfo, "YMDL status:MD ready", 2000ms);
    ASSERT_TRUE(created(kPrompt));
    // Element 0 of a match is the whole text that matched, so these counts look for the exact
    // lines seen before, descriptor included.
    EXPECT_EQ(log().count(kError, second.at(0)), 1u);
    EXPECT_EQ(log().count(kError, first.at(0)), 1u);
    expectReport();
}

TEST_F(StartupTest, OrdinaryModemErrorEndsTheWaitWithoutReady) {
    EmulatedModem& m = startModem(ModemMode::kOrdinary);
    // A negative state is an error and not a "not yet": creation runs in the foreground here and
    // has to return by itself, after one query and with no ready line.
    m.setModemState(-1);
    createSync();
    expectLine(kWarn, "VTAVSync enter!!! thin_md_mode:0");
    auto match = expectLineMatching(kError,
                                    "ymdl query md status error: fd=([0-9]+), "
                                    "(-?[0-9]+), (.*)");
    EXPECT_EQ(std::stoi(match[1]), Pelnora::g_fd_avsync);
    // The line carries both the number and its text. Comparing the two with each other checks that
    // they belong together without fixing which error it is.
    EXPECT_EQ(match[3], strerror(std::stoi(match[2])));
    EXPECT_EQ(m.stateQueries(), 1);
    EXPECT_EQ(log().count(kInfo, "YMDL status:MD ready"), 0u);
    // Start-up goes on with the first report.
    expectReport();
}

// --- The first local time report ---

class FirstReportTest : public ModemTest, public ::testing::WithParamInterface<ModemMode> {};

// Ties three places together for the same report: the record on the wire, its summary in the log
// and the stored pair. No downlink report has come yet, so the downlink half of the pair is still
// 0.
TEST_P(FirstReportTest, WireMatchesSummaryAndReference) {
    EmulatedModem& m = startModem(GetParam());
    createSync();
    const int64_t st = expectReport();
    EXPECT_EQ(VTAVSync::mAV.localTimeNs, st);
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 0);
    EXPECT_FALSE(m.nextRecord(200ms).has_value()) << "one report only";
}

INSTANTIATE_TEST_SUITE_P(Modes, FirstReportTest,
                         ::testing::Values(ModemMode::kOrdinary, ModemMode::kThin), modeName);

// Refuses the first writes and follows the retries through the log, then accepts writes and
// compares the clock reading that went out with those of the failed attempts.
TEST_F(StartupTest, FailedWritesAreRetriedOnceASecondWithFreshTimes) {
    EmulatedModem& m = startModem(ModemOptions::thin().withFaults());
    // Set before creation begins, so that the very first write is refused.
    m.failWrites(EIO);
    createSyncLater();

    std::vector<LogLine> retries;
    std::vector<int64_t> pauseTimes;
    for (int retry = 0; retry < 2; retry++) {
        auto fail = expectLineMatching(kError, "writeFD fail: fd=([0-9]+), 5, Input/output error");
        EXPECT_EQ(std::stoi(fail.at(1)), Pelnora::g_fd_avsync);
        retries.push_back(expectLine(kError, "write avInit failed: retry=" + std::to_string(retry) +
                                                     ", ret=-1, errno=5, Input/output error"));
        // Read during the pause that follows the failure line: the stored time stays that of the
        // failed attempt until the next attempt, about a second later, replaces it.
        pauseTimes.push_back(peek(VTAVSync::mAV.localTimeNs));  // the failed attempt's time
    }
    EXPECT_GE(between(retries[0], retries[1]), 1000ms - kEarly);
    // In nanoseconds, so 0.9 s: one pause less the tolerance. A time taken once and reused for the
    // retry would give a difference of 0.
    EXPECT_GE(pauseTimes[1] - pauseTimes[0], 900000000) << "each attempt reads the clock again";

    m.acceptWrites();
    const int64_t st = expectReport(2000ms);
    ASSERT_TRUE(created(kPrompt));
    // The report that gets through comes at least two pauses after the first attempt: 2 s less 0.1
    // s of tolerance.
    EXPECT_GE(st - pauseTimes[0], 1900000000);
    // Two refused attempts and the one accepted make three; there may be more, since another
    // attempt can be refused before the switch is turned.
    EXPECT_GE(m.writeAttempts(), 3);
    EXPECT_EQ(reportLines(log()), 1u) << "one summary, for the write that went through";
}

class ShortWriteTest : public ModemTest, public ::testing::WithParamInterface<int> {};

// Unlike a refused write, a short count does not start the retry loop: creation returns, the
// summary is written once and the attempts stay at one. The log line names the count taken beside
// the size of the whole record.
TEST_P(ShortWriteTest, IsLoggedAndNotRepeated) {
    EmulatedModem& m = startModem(ModemOptions::thin().withFaults());
    m.shortWrites(GetParam());
    createSync();
    expectLine(kError, "writeFD fail: len=" + std::to_string(GetParam()) +
                               ", size=" + std::to_string(kRecordSize));
    EXPECT_EQ(reportLines(log()), 1u);
    EXPECT_EQ(m.writeAttempts(), 1);
}

// A count of 0 belongs here as well: the write returned no error, so it is logged as short and not
// retried as failed.
INSTANTIATE_TEST_SUITE_P(Lengths, ShortWriteTest, ::testing::Values(5, 0));

// --- writeFD on its own ---

TEST_F(StartupTest, WriteFdReportsFailuresAndWritesNothingForANegativeSize) {
    startModem(ModemMode::kThin);
    VTAVSync& sync = createSync();
    expectReport();
    int pipeFds[2];
    // Non-blocking, because the test reads from the pipe while it is empty; a blocking read would
    // wait for good with the write end still open.
    ASSERT_EQ(pipe2(pipeFds, O_NONBLOCK), 0);
    uint8_t record[kRecordSize] = {1};

    EXPECT_EQ(sync.writeFD(pipeFds[1], record, 0), 0);
    EXPECT_EQ(sync.writeFD(pipeFds[1], record, -1), -1);
    expectLine(kError, "writeFD fail: fd=" + std::to_string(pipeFds[1]) + ", invalid size=-1");
    uint8_t byte;
    // With the write end open, an empty non-blocking pipe gives -1; a 0 would mean end of file and
    // a 1 that a byte got through.
    EXPECT_EQ(read(pipeFds[0], &byte, 1), -1) << "nothing written";

    close(pipeFds[0]);
    close(pipeFds[1]);
    // The number is now stale, which gives error 9. Nothing may open a descriptor between the
    // closes and this call, or the number could be in use again and the write would reach another
    // file.
    EXPECT_EQ(sync.writeFD(pipeFds[1], record, sizeof(record)), -1);
    expectLine(kError,
               "writeFD fail: fd=" + std::to_string(pipeFds[1]) + ", 9, Bad file descriptor");
    // Counts messages that begin with "writeFD". The two expected are those for the negative size
    // and for the closed descriptor.
    size_t writeLines = 0;
    for (const LogLine& line : log().lines()) writeLines += line.message.find("writeFD") == 0;
    EXPECT_EQ(writeLines, 2u) << "size 0 logged nothing";
}

// --- Closing ---

TEST_F(StartupTest, CreateDestroyCreate) {
    // One modem serves both rounds, so its query count adds up: one for each start-up, two in the
    // end. The second round shows that destruction leaves nothing behind that hinders a new start.
    EmulatedModem& m = startModem(ModemMode::kOrdinary);
    for (int round = 0; round < 2; round++) {
        createSync();
        expectStartup(0, kOrdinaryNode);
        destroySync();
        expectLine(kWarn, "~VTAVSync enter");
        EXPECT_EQ(Pelnora::g_fd_avsync, 0);
    }
    EXPECT_EQ(m.stateQueries(), 2);
}

using StartupDeathTest = ModemTest;

// Creates and destroys the object first, so that the descriptor is 0 because of an ordinary close.
// closeFD is static and can still be called then; a second close must end the process instead of
// closing descriptor 0, which may be the host's standard input.
TEST_F(StartupDeathTest, CloseWithNoDeviceAsserts) {
    startModem(ModemMode::kOrdinary);
    createSync();
    destroySync();
    ASSERT_EQ(Pelnora::g_fd_avsync, 0);
    // The statement runs in a child process, and the pattern is matched against what the child
    // writes to standard error, so the log is started inside the statement.
    EXPECT_DEATH(
            {
                log().start(true);
                VTAVSync::closeFD();
            },
            "@@@ ASSERT @@@: \\(avsync/src/VTAVSync.cpp:[0-9]+\\)fd_avsync is zero");
}

// Descriptor 1000 is not 0, so the check for "no device" lets it pass and close itself is reached,
// which fails with error 9. The variable is changed in the child process alone; the test's own
// process keeps its value, so the fixture's clean-up does not meet the false descriptor.
TEST_F(StartupDeathTest, FailingCloseAsserts) {
    EXPECT_DEATH(
            {
                log().start(true);
                Pelnora::g_fd_avsync = 1000;  // no such descriptor
                VTAVSync::closeFD();
            },
            "@@@ ASSERT @@@: \\(avsync/src/VTAVSync.cpp:[0-9]+\\)g_fd_avsync close failed, "
            "errno=9\\(Bad file descriptor\\)");
}

}  // namespace
}  // namespace avsync_test
