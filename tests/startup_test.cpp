// Bringing the channel up: the mode property, the open, the modem's readiness and the first local
// time report; and closing the channel again.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cutils/properties.h>

#include "ModemTest.h"

namespace avsync_test {
namespace {

using Pelnora::AVSyncMsg;
using Pelnora::VTAVSync;

// Pauses of the library are one second or 500 ms; a test accepts them this much early.
constexpr milliseconds kEarly = 100ms;

// Names a parameterised case by its |name| field.
const auto caseName = [](const auto& info) { return std::string(info.param.name); };

EmulatedModem::Options options(ModemMode mode) {
    EmulatedModem::Options o;
    o.mode = mode;
    return o;
}

// The record on the wire must be the one the summary line reports.
void expectReportMatches(const std::optional<AVSyncMsg>& record, int64_t st) {
    ASSERT_TRUE(record.has_value()) << "no local time report on the wire";
    AVSyncMsg expected = Pelnora::encodeLocalTime(st);
    EXPECT_EQ(record->type, Pelnora::AV_MSG_INIT);
    EXPECT_EQ(record->integer, expected.integer);
    EXPECT_EQ(record->fraction, expected.fraction);
}

// --- The mode property and the node it selects ---

struct ModeCase {
    const char* name;
    const char* value;  // nullptr: not set
    int mode;
    bool thin;
};

class ModePropertyTest : public ModemTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModePropertyTest, SelectsModeAndNode) {
    const ModeCase& c = GetParam();
    // Both nodes exist and both modems are ready: only the wire tells which one was chosen.
    EmulatedModem::Options o = options(c.thin ? ModemMode::kThin : ModemMode::kOrdinary);
    o.setProperty = false;
    EmulatedModem& m = startModem(o);
    const char* other = c.thin ? kOrdinaryNode : kThinNode;
    m.addNode(other);
    if (!c.thin) m.setThinState("state=6\n");
    if (c.value) property_set(kModeProperty, c.value);

    auto sync = createSync();
    int64_t st = expectStartup(c.mode, m.node());
    EXPECT_EQ(Pelnora::g_thin_md_mode, c.mode);
    EXPECT_STREQ(Pelnora::g_fd_name, m.node());
    EXPECT_EQ(m.stateQueries(), c.thin ? 0 : 1);
    expectReportMatches(m.nextRecord(), st);
    EXPECT_TRUE(m.quietFor(100ms, other)) << "a record went to " << other;
    destroySync(sync);
}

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
        caseName);

// --- The open ---

using StartupTest = ModemTest;

TEST_F(StartupTest, OpenIsRetriedEvery500msUntilTheNodeAppears) {
    EmulatedModem::Options o = options(ModemMode::kOrdinary);
    o.channel = false;
    EmulatedModem& m = startModem(o);
    auto sync = createSyncLater();

    LogLine first = expectLine(kError,
                               "open dev failed: retry=0, g_fd_avsync=-1, errno=2, "
                               "No such file or directory");
    LogLine second = expectLine(kError,
                                "open dev failed: retry=1, g_fd_avsync=-1, errno=2, "
                                "No such file or directory");
    EXPECT_GE(between(first, second), 500ms - kEarly);
    EXPECT_LT(between(first, second), 1000ms);
    EXPECT_EQ(Pelnora::g_fd_avsync, -1);  // the failed result, while retrying

    m.addChannel();
    auto match = expectLineMatching(kWarn, "open /dev/ymdl_imsdc done, fd=([0-9]+)", 2000ms);
    auto created = sync.get();
    EXPECT_EQ(std::stoi(match[1]), Pelnora::g_fd_avsync);
    EXPECT_GT(Pelnora::g_fd_avsync, 0);
    expectLine(kInfo, "YMDL status:MD ready");
    destroySync(created);
}

TEST_F(StartupTest, ChannelStaysOffDescriptorZero) {
    // A host that runs with its standard input closed: the open would yield descriptor 0,
    // which everywhere means "no device".
    EmulatedModem& m = startModem(ModemMode::kThin);
    close(0);
    ASSERT_EQ(fcntl(0, F_GETFD), -1) << "descriptor 0 must be free for this test";

    auto sync = createSync();
    auto match = expectLineMatching(kWarn, "open /dev/wwanD0IMSDC done, fd=([0-9]+)");
    EXPECT_GT(Pelnora::g_fd_avsync, 0);
    EXPECT_EQ(std::stoi(match[1]), Pelnora::g_fd_avsync);
    EXPECT_TRUE(m.nextRecord().has_value());
    destroySync(sync);
    EXPECT_EQ(Pelnora::g_fd_avsync, 0);
}

// --- Readiness: the thin modem's state attribute ---

struct ThinStateCase {
    const char* name;
    const char* content;  // nullptr: no attribute
    bool ready;
    bool failLines;  // "read boot status fail" while waiting
};

class ThinReadinessTest : public ModemTest, public ::testing::WithParamInterface<ThinStateCase> {};

TEST_P(ThinReadinessTest, WaitsForState6) {
    const ThinStateCase& c = GetParam();
    EmulatedModem& m = startModem(ModemMode::kThin);
    if (c.content) {
        m.setThinState(c.content);
    } else {
        m.removeThinState();
    }
    auto sync = createSyncLater();
    expectLineMatching(kWarn, "open /dev/wwanD0IMSDC done, fd=[0-9]+");
    LogLine opened = lastLine();
    if (c.ready) {
        LogLine ready = expectLine(kInfo, "MD ready");
        EXPECT_LT(between(opened, ready), 500ms) << "ready at the first look, without a pause";
    } else {
        // Two seconds of looking, once a second.
        EXPECT_EQ(sync.wait_for(2200ms), std::future_status::timeout);
        EXPECT_EQ(log().count(kInfo, "MD ready"), 0u);
        if (c.failLines) {
            allowErrors("read boot status fail");  // one for every look
            LogLine a = expectLine(kError, "read boot status fail");
            LogLine b = expectLine(kError, "read boot status fail");
            EXPECT_GE(between(a, b), 1000ms - kEarly);
        } else {
            EXPECT_EQ(log().count(kError, "read boot status fail"), 0u);
        }
        m.setThinState("state=6\n");
        expectLine(kInfo, "MD ready", 2000ms);
    }
    auto created = sync.get();
    EXPECT_TRUE(m.nextRecord().has_value());
    destroySync(created);
}

INSTANTIATE_TEST_SUITE_P(
        States, ThinReadinessTest,
        ::testing::Values(ThinStateCase{"Ready", "state=6\n", true, false},
                          // only the first seven bytes count
                          ThinStateCase{"ReadyWithMoreDigits", "state=61", true, false},
                          ThinStateCase{"OtherState", "state=5\n", false, false},
                          ThinStateCase{"ShorterThanState", "state", false, false},
                          // an empty read is logged at every look; no attribute is silent
                          ThinStateCase{"Empty", "", false, true},
                          ThinStateCase{"Missing", nullptr, false, false}),
        caseName);

// --- Readiness: the ordinary modem's state query ---

struct ModemStateCase {
    const char* name;
    int32_t state;
    bool silent;  // the query stores nothing
};

class OrdinaryReadinessTest : public ModemTest,
                              public ::testing::WithParamInterface<ModemStateCase> {};

TEST_P(OrdinaryReadinessTest, QueriesOnceASecondUntilReady) {
    const ModemStateCase& c = GetParam();
    EmulatedModem& m = startModem(ModemMode::kOrdinary);
    if (c.silent) {
        m.setModemStateSilent();
    } else {
        m.setModemState(c.state);
    }
    auto sync = createSyncLater();
    EXPECT_EQ(sync.wait_for(2300ms), std::future_status::timeout);
    EXPECT_GE(m.stateQueries(), 3);  // at 0 s, 1 s and 2 s
    EXPECT_LE(m.stateQueries(), 4);
    EXPECT_EQ(log().count(kInfo, "YMDL status:MD ready"), 0u);

    m.setModemState(kModemReady);
    expectLine(kInfo, "YMDL status:MD ready", 2000ms);
    auto created = sync.get();
    EXPECT_TRUE(m.nextRecord().has_value());
    destroySync(created);
}

INSTANTIATE_TEST_SUITE_P(States, OrdinaryReadinessTest,
                         ::testing::Values(ModemStateCase{"State0", 0, false},
                                           ModemStateCase{"State1", 1, false},
                                           ModemStateCase{"State3", 3, false},
                                           ModemStateCase{"NothingStored", 0, true}),
                         caseName);

TEST_F(StartupTest, FailingStateQueryIsLoggedOnceForEachErrorAndWaitedOut) {
    // A channel node that is not a modem answers the state query with ENOTTY.
    EmulatedModem& m = startModem(ModemMode::kOrdinary);
    m.failStateQueries(ENOTTY);
    allowErrors("ymdl query md status failed: fd=[0-9]+, errno=(25|5), .*");
    auto sync = createSyncLater();
    auto first = expectLineMatching(kError,
                                    "ymdl query md status failed: fd=([0-9]+), errno=25, "
                                    "Inappropriate ioctl for device");
    EXPECT_EQ(first.at(1), std::to_string(peek(Pelnora::g_fd_avsync)));
    ASSERT_TRUE(waitUntil([&] { return m.stateQueries() >= 3; })) << "queried once a second";
    EXPECT_EQ(sync.wait_for(0ms), std::future_status::timeout) << "still waiting";
    EXPECT_EQ(log().count(kError, first.at(0)), 1u) << "the same failure is logged once";

    m.failStateQueries(EIO);
    auto second = expectLineMatching(kError,
                                     "ymdl query md status failed: fd=[0-9]+, errno=5, "
                                     "Input/output error",
                                     2000ms);
    m.failStateQueries(0);  // the modem is ready
    expectLine(kInfo, "YMDL status:MD ready", 2000ms);
    auto created = sync.get();
    EXPECT_EQ(log().count(kError, second.at(0)), 1u);
    EXPECT_EQ(log().count(kError, first.at(0)), 1u);
    EXPECT_TRUE(m.nextRecord().has_value());
    destroySync(created);
}

TEST_F(StartupTest, OrdinaryModemReadyAtOnce) {
    EmulatedModem& m = startModem(ModemMode::kOrdinary);
    auto sync = createSync();
    expectLineMatching(kWarn, "open /dev/ymdl_imsdc done, fd=[0-9]+");
    LogLine opened = lastLine();
    LogLine ready = expectLine(kInfo, "YMDL status:MD ready");
    EXPECT_LT(between(opened, ready), 500ms);
    EXPECT_EQ(m.stateQueries(), 1);
    destroySync(sync);
}

TEST_F(StartupTest, OrdinaryModemErrorEndsTheWaitWithoutReady) {
    EmulatedModem& m = startModem(ModemMode::kOrdinary);
    m.setModemState(-1);
    auto sync = createSync();
    expectLine(kWarn, "VTAVSync enter!!! thin_md_mode:0");
    auto match = expectLineMatching(kError,
                                    "ymdl query md status error: fd=([0-9]+), "
                                    "(-?[0-9]+), (.*)");
    EXPECT_EQ(std::stoi(match[1]), Pelnora::g_fd_avsync);
    EXPECT_EQ(match[3], strerror(std::stoi(match[2])));
    EXPECT_EQ(m.stateQueries(), 1);
    EXPECT_EQ(log().count(kInfo, "YMDL status:MD ready"), 0u);
    // Start-up goes on with the first report.
    expectLineMatching(kInfo, kReportLinePattern);
    EXPECT_TRUE(m.nextRecord().has_value());
    destroySync(sync);
}

// --- The first local time report ---

class FirstReportTest : public ModemTest, public ::testing::WithParamInterface<ModemMode> {};

TEST_P(FirstReportTest, WireMatchesSummaryAndReference) {
    EmulatedModem& m = startModem(GetParam());
    auto sync = createSync();
    auto line = expectLineMatching(kInfo, kReportLinePattern);
    ReportLine report = parseReportLine(line);
    std::optional<AVSyncMsg> record = m.nextRecord();
    expectReportMatches(record, static_cast<int64_t>(report.st));
    EXPECT_EQ(record->integer, report.integer);
    EXPECT_EQ(record->fraction, report.fraction);
    EXPECT_EQ(VTAVSync::mAV.localTimeNs, static_cast<int64_t>(report.st));
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 0);
    EXPECT_FALSE(m.nextRecord(200ms).has_value()) << "one report only";
    destroySync(sync);
}

INSTANTIATE_TEST_SUITE_P(Modes, FirstReportTest,
                         ::testing::Values(ModemMode::kOrdinary, ModemMode::kThin), modeName);

TEST_F(StartupTest, FailedWritesAreRetriedOnceASecondWithFreshTimes) {
    EmulatedModem::Options o = options(ModemMode::kThin);
    o.faults = true;
    EmulatedModem& m = startModem(o);
    m.failWrites(EIO);
    auto sync = createSyncLater();

    std::vector<LogLine> retries;
    std::vector<int64_t> pauseTimes;
    for (int retry = 0; retry < 2; retry++) {
        auto fail = expectLineMatching(kError, "writeFD fail: fd=([0-9]+), 5, Input/output error");
        EXPECT_EQ(std::stoi(fail.at(1)), Pelnora::g_fd_avsync);
        retries.push_back(expectLine(kError, "write avInit failed: retry=" + std::to_string(retry) +
                                                     ", ret=-1, errno=5, Input/output error"));
        pauseTimes.push_back(peek(VTAVSync::mAV.localTimeNs));  // the failed attempt's time
    }
    EXPECT_GE(between(retries[0], retries[1]), 1000ms - kEarly);
    EXPECT_GE(pauseTimes[1] - pauseTimes[0], 900000000) << "each attempt reads the clock again";

    m.acceptWrites();
    auto line = expectLineMatching(kInfo, kReportLinePattern, 2000ms);
    auto created = sync.get();
    ReportLine report = parseReportLine(line);
    EXPECT_GE(static_cast<int64_t>(report.st) - pauseTimes[0], 1900000000);
    expectReportMatches(m.nextRecord(), static_cast<int64_t>(report.st));
    EXPECT_GE(m.writeAttempts(), 3);
    EXPECT_EQ(log().count(kInfo, line[0]), 1u);
    destroySync(created);
}

class ShortWriteTest : public ModemTest, public ::testing::WithParamInterface<int> {};

TEST_P(ShortWriteTest, IsLoggedAndNotRepeated) {
    EmulatedModem::Options o = options(ModemMode::kThin);
    o.faults = true;
    EmulatedModem& m = startModem(o);
    m.shortWrites(GetParam());
    auto sync = createSync();
    expectLine(kError, "writeFD fail: len=" + std::to_string(GetParam()) + ", size=12");
    expectLineMatching(kInfo, kReportLinePattern);
    EXPECT_EQ(m.writeAttempts(), 1);
    destroySync(sync);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ShortWriteTest, ::testing::Values(5, 0));

// --- writeFD on its own ---

TEST_F(StartupTest, WriteFdReportsFailuresAndWritesNothingForANegativeSize) {
    startModem(ModemMode::kThin);
    auto sync = createSync();
    expectLineMatching(kInfo, kReportLinePattern);
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_NONBLOCK), 0);
    uint8_t record[12] = {1};

    EXPECT_EQ(sync->writeFD(pipeFds[1], record, 0), 0);
    EXPECT_EQ(sync->writeFD(pipeFds[1], record, -1), -1);
    expectLine(kError, "writeFD fail: fd=" + std::to_string(pipeFds[1]) + ", invalid size=-1");
    uint8_t byte;
    EXPECT_EQ(read(pipeFds[0], &byte, 1), -1) << "nothing written";

    close(pipeFds[0]);
    close(pipeFds[1]);
    EXPECT_EQ(sync->writeFD(pipeFds[1], record, 12), -1);
    expectLine(kError,
               "writeFD fail: fd=" + std::to_string(pipeFds[1]) + ", 9, Bad file descriptor");
    size_t writeLines = 0;
    for (const LogLine& line : log().lines()) writeLines += line.message.find("writeFD") == 0;
    EXPECT_EQ(writeLines, 2u) << "size 0 logged nothing";
    destroySync(sync);
}

// --- Closing ---

TEST_F(StartupTest, CreateDestroyCreate) {
    EmulatedModem& m = startModem(ModemMode::kOrdinary);
    for (int round = 0; round < 2; round++) {
        auto sync = createSync();
        int64_t st = expectStartup(0, kOrdinaryNode);
        expectReportMatches(m.nextRecord(), st);
        destroySync(sync);
        expectLine(kWarn, "~VTAVSync enter");
        EXPECT_EQ(Pelnora::g_fd_avsync, 0);
    }
    EXPECT_EQ(m.stateQueries(), 2);
}

using StartupDeathTest = ModemTest;

TEST_F(StartupDeathTest, CloseWithNoDeviceAsserts) {
    startModem(ModemMode::kOrdinary);
    auto sync = createSync();
    destroySync(sync);
    ASSERT_EQ(Pelnora::g_fd_avsync, 0);
    EXPECT_DEATH(
            {
                log().start(true);
                VTAVSync::closeFD();
            },
            "@@@ ASSERT @@@: \\(avsync/src/VTAVSync.cpp:[0-9]+\\)fd_avsync is zero");
}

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
