#include "ModemTest.h"

#include <stdlib.h>

#include <thread>

namespace avsync_test {

using Pelnora::VTAVSync;

const char kReportLinePattern[] = "avInit, st ([0-9a-f]+), int=([0-9a-f]+), frac=([0-9a-f]+)";

ReportLine parseReportLine(const std::vector<std::string>& match) {
    return ReportLine{std::stoull(match.at(1), nullptr, 16),
                      static_cast<uint32_t>(std::stoul(match.at(2), nullptr, 16)),
                      static_cast<uint32_t>(std::stoul(match.at(3), nullptr, 16))};
}

long query() {
    long timestamp = -12345;
    VTAVSync::getDLAudioTimeStamp(&timestamp);
    return timestamp;
}

milliseconds between(const LogLine& a, const LogLine& b) {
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
    for (const LogLine& line : log().unexpectedErrors(mAllowedErrors)) {
        ADD_FAILURE() << "unexpected error line: " << line.message;
    }
    mModem.reset();
}

EmulatedModem& ModemTest::startModem(EmulatedModem::Options options) {
    mModem = std::make_unique<EmulatedModem>(options);
    return *mModem;
}

android::sp<VTAVSync> ModemTest::createSync() {
    return android::sp<VTAVSync>(new VTAVSync());
}

android::sp<VTAVSync> ModemTest::createRunningSync() {
    android::sp<VTAVSync> sync = createSync();
    expectReport();
    expectThreadStart();
    return sync;
}

std::future<android::sp<VTAVSync>> ModemTest::createSyncLater() {
    return std::async(std::launch::async, [] { return android::sp<VTAVSync>(new VTAVSync()); });
}

void ModemTest::destroySync(android::sp<VTAVSync>& sync) {
    auto done = std::async(std::launch::async, [&sync] { sync.clear(); });
    // The thread looks at its run flag only when a poll returns: give it records it ignores.
    while (done.wait_for(20ms) != std::future_status::ready) {
        if (mModem && peek(Pelnora::g_poll_cnt) > 0) mModem->sendRecord(0, 0, 0);
    }
}

LogLine ModemTest::expectLine(int priority, const std::string& text, milliseconds timeout) {
    std::optional<LogLine> line = log().next(priority, text, timeout);
    if (!line) {
        ADD_FAILURE() << "no log line \"" << text << "\" at priority " << priority;
        return mLast = LogLine{};
    }
    return mLast = *line;
}

std::vector<std::string> ModemTest::expectLineMatching(int priority, const std::string& pattern,
                                                       milliseconds timeout) {
    auto match = log().nextMatching(priority, pattern, timeout, &mLast);
    if (!match) {
        mLast = LogLine{};
        ADD_FAILURE() << "no log line matching \"" << pattern << "\" at priority " << priority;
        return std::vector<std::string>(8);
    }
    return *match;
}

int64_t ModemTest::expectStartup(int mode, const char* node) {
    expectLine(kWarn, "VTAVSync enter!!! thin_md_mode:" + std::to_string(mode));
    expectLine(kWarn, std::string("initFD done, g_fd_name: ") + node);
    expectLineMatching(kWarn, std::string("open ") + node + " done, fd=[1-9][0-9]*");
    expectLine(kInfo, mode == 1 ? "MD ready" : "YMDL status:MD ready");
    auto report = expectLineMatching(kInfo, kReportLinePattern);
    return static_cast<int64_t>(parseReportLine(report).st);
}

pid_t ModemTest::expectThreadStart() {
    LogLine entry = expectLine(kWarn, "[AVSYNC] downlink_thread() entry");
    expectLine(kError, "g_fd_avsync =" + std::to_string(Pelnora::g_fd_avsync));
    EXPECT_TRUE(waitUntil([] { return peek(Pelnora::g_poll_cnt) > 0; }))
            << "the thread never registered for polling";
    return entry.tid;
}

int64_t ModemTest::expectReport(milliseconds timeout) {
    ReportLine line = parseReportLine(expectLineMatching(kInfo, kReportLinePattern, timeout));
    std::optional<Pelnora::AVSyncMsg> record = mModem->nextRecord(timeout);
    EXPECT_TRUE(record.has_value()) << "no local time report on the wire";
    if (record) {
        EXPECT_EQ(record->type, Pelnora::AV_MSG_INIT);
        EXPECT_EQ(record->integer, line.integer);
        EXPECT_EQ(record->fraction, line.fraction);
        Pelnora::AVSyncMsg expected = Pelnora::encodeLocalTime(static_cast<int64_t>(line.st));
        EXPECT_EQ(record->integer, expected.integer);
        EXPECT_EQ(record->fraction, expected.fraction);
    }
    return static_cast<int64_t>(line.st);
}

bool ModemTest::waitUntil(const std::function<bool()>& done, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace avsync_test
