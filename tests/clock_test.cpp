// SPDX-License-Identifier: Apache-2.0
// The local time report against an exact clock. The binary links the exact clock (ExactClock.h).
#include <stdio.h>

#include <atomic>

#include <utils/Timers.h>

#include "ExactClock.h"
#include "ModemTest.h"
#include "WorkedRecords.h"

namespace avsync_test {
namespace {

using Pelnora::VTAVSync;

// The report written at each worked local time: its summary line, its bytes on the wire and the
// stored reference.
class ClockReportTest : public ModemTest, public ::testing::WithParamInterface<LocalTimeCase> {};

TEST_P(ClockReportTest, ReportCarriesTheClock) {
    const LocalTimeCase& c = GetParam();
    EmulatedModem& m = startModem(ModemMode::kThin);
    gClockNs = c.timeNs;
    createSync();
    char summary[80];
    snprintf(summary, sizeof(summary), "avInit, st %llx, int=%x, frac=%x",
             static_cast<unsigned long long>(c.timeNs), c.integer, c.fraction);
    expectLine(kInfo, summary);
    std::optional<Pelnora::AVSyncMsg> record = m.nextRecord();
    ASSERT_TRUE(record.has_value()) << "no local time report on the wire";
    const auto* bytes = reinterpret_cast<const uint8_t*>(&*record);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof(*record)), c.wire);
    EXPECT_EQ(VTAVSync::mAV.localTimeNs, c.timeNs);
}

INSTANTIATE_TEST_SUITE_P(Worked, ClockReportTest, ::testing::ValuesIn(workedLocalTimesOnTheWire()));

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
    clockReads() = 0;
    long answer = -1;
    VTAVSync::getDLAudioTimeStamp(&answer);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(clockReads(), c.dlTimeUs == 0 ? 0 : 1);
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
    clockReads() = 0;
    long answer = -1;
    VTAVSync::getDLAudioTimeStamp(&answer);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(clockReads(), 0);
}

// With the clock standing still, a query right after a report answers exactly the modem's time
// less 60 ms; the reply's send time, not the record's arrival, is the reference.
using ClockSessionTest = ModemTest;

TEST_F(ClockSessionTest, QueryRightAfterAReport) {
    gClockNs = 10000000000;
    startSession(ModemOptions::ordinary());

    gClockNs = 20000000000;
    modem().sendRecord(Pelnora::AV_MSG_DL_TIME, 5, 0x80000000u);
    EXPECT_EQ(expectReport(), 20000000000);
    long answer = -1;
    VTAVSync::getDLAudioTimeStamp(&answer);
    EXPECT_EQ(answer, 5440112);
    gClockNs = 20250000999;
    VTAVSync::getDLAudioTimeStamp(&answer);
    EXPECT_EQ(answer, 5690112);
}

// The modem hangs up while the clock stands still: the thread pauses between its passes over the
// dead channel, and a stop ends the pause. A pause that waited for the clock to move on would keep
// the destructor for ever here, and for the rest of the pause on a device.
TEST_F(ClockSessionTest, StopEndsThePauseAfterAHangUp) {
    gClockNs = 10000000000;
    startSession(ModemOptions::ordinary());
    allowErrors(kDeadChannelLines);
    modem().hangUp();
    expectLineMatching(kError, kDeadChannelLines);
    destroySyncLater();
    if (!destroyed(500ms)) {
        ADD_FAILURE() << "the stop waited for the pause";
        gClockNs = gClockNs + 2000000000;  // lets a pause bound by the clock alone end
        ASSERT_TRUE(destroyed(kPrompt)) << "the destructor never returned";
    }
    expectLine(kWarn, "join exit");
}

}  // namespace
}  // namespace avsync_test
