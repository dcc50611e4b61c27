// The local time report against an exact clock. This binary defines systemTime, which the
// dynamic linker then binds for the library's calls ahead of libutils' own.
#include <atomic>

#include <utils/Timers.h>

#include "ModemTest.h"

namespace {

std::atomic<nsecs_t> gClockNs{0};
std::atomic<int> gClockReads{0};

}  // namespace

extern "C" nsecs_t systemTime(int /*clock*/) {
    gClockReads++;
    return gClockNs.load();
}

namespace avsync_test {
namespace {

using Pelnora::VTAVSync;

struct ClockCase {
    nsecs_t now;
    const char* summary;
    std::vector<uint8_t> wire;
};

class ClockReportTest : public ModemTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockReportTest, ReportCarriesTheClock) {
    const ClockCase& c = GetParam();
    EmulatedModem& m = startModem(ModemMode::kThin);
    gClockNs = c.now;
    auto sync = createSync();
    expectLine(kInfo, c.summary);
    auto record = m.nextRecord();
    ASSERT_TRUE(record.has_value());
    const auto* bytes = reinterpret_cast<const uint8_t*>(&*record);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof(*record)), c.wire);
    EXPECT_EQ(VTAVSync::mAV.localTimeNs, c.now);
    destroySync(sync);
}

INSTANTIATE_TEST_SUITE_P(
        Worked, ClockReportTest,
        ::testing::Values(
                ClockCase{0, "avInit, st 0, int=0, frac=0", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                ClockCase{123456789012,
                          "avInit, st 1cbe991a14, int=7b, frac=751333ef",
                          {1, 0, 0, 0, 0x7b, 0, 0, 0, 0xef, 0x33, 0x13, 0x75}},
                ClockCase{3600250000000,
                          "avInit, st 3463f9f5280, int=e10, frac=401332c0",
                          {1, 0, 0, 0, 0x10, 0x0e, 0, 0, 0xc0, 0x32, 0x13, 0x40}},
                // saturation in the last part of the second
                ClockCase{5998829604,
                          "avInit, st 1658ee024, int=5, frac=ffffffff",
                          {1, 0, 0, 0, 5, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}}));

// --- The query, against the pair and an exact clock ---

struct QueryCase {
    nsecs_t localTimeNs;
    int64_t dlTimeUs;
    nsecs_t now;
    long answer;
};

class QueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryTest, CarriesTheModemTimeForward) {
    const QueryCase& c = GetParam();
    {
        android::Mutex::Autolock lock(Pelnora::g_lockAVsync);
        VTAVSync::mAV = Pelnora::AVSyncParam{c.localTimeNs, c.dlTimeUs};
    }
    gClockNs = c.now;
    gClockReads = 0;
    long answer = -1;
    VTAVSync::getDLAudioTimeStamp(&answer);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(gClockReads, c.dlTimeUs == 0 ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
        Worked, QueryTest,
        ::testing::Values(QueryCase{5000000000, 123456789, 5250000000, 123646789},
                          // elapsed time is truncated to whole microseconds
                          QueryCase{10000000000, 5500112, 10000000999, 5440112},
                          QueryCase{10000000000, 5500112, 10000001999, 5440113},
                          // below the 60 ms delay the answer is negative, not clamped
                          QueryCase{7000000000, 1000, 7002000000, -57000},
                          // no modem time: 0, and the clock is not read
                          QueryCase{7000000000, 0, 9000000000, 0},
                          // a clock behind the reference truncates toward zero
                          QueryCase{10000000000, 5500112, 9999998001, 5440111}));

TEST(QueryBeforeAnyObjectTest, AnswersZeroWithoutReadingTheClock) {
    gClockReads = 0;
    long answer = -1;
    VTAVSync::getDLAudioTimeStamp(&answer);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(gClockReads, 0);
}

// With the clock standing still, a query right after a report answers exactly the modem's time
// less 60 ms; the reply's send time, not the record's arrival, is the reference.
using ClockSessionTest = ModemTest;

TEST_F(ClockSessionTest, QueryRightAfterAReport) {
    EmulatedModem& m = startModem(ModemMode::kOrdinary);
    gClockNs = 10000000000;
    auto sync = createSync();
    expectReport();
    expectThreadStart();

    gClockNs = 20000000000;
    m.sendRecord(Pelnora::AV_MSG_DL_TIME, 5, 0x80000000u);
    expectLine(kInfo, "avInit, st 4a817c800, int=14, frac=0");
    EXPECT_EQ(m.nextRecord()->integer, 20u);
    long answer = -1;
    VTAVSync::getDLAudioTimeStamp(&answer);
    EXPECT_EQ(answer, 5440112);
    gClockNs = 20250000999;
    VTAVSync::getDLAudioTimeStamp(&answer);
    EXPECT_EQ(answer, 5690112);
    destroySync(sync);
}

}  // namespace
}  // namespace avsync_test
