// SPDX-License-Identifier: Apache-2.0
// The reply to a downlink time report when the channel takes its record in part: the rest follows,
// at once or after the channel refused it or a signal interrupted it, and the modem receives one
// whole local time report that carries one clock reading, the first attempt's, however far the
// clock has moved meanwhile. The binary links the exact clock (ExactClock.h) and a channel that
// takes a write in part (CutWrites.h).
#include <errno.h>

#include "CutWrites.h"
#include "ExactClock.h"
#include "ModemTest.h"

namespace avsync_test {
namespace {

using Pelnora::AV_MSG_DL_TIME;
using Pelnora::VTAVSync;

constexpr nsecs_t kMs = 1000000;

struct CutCase {
    const char* name;
    size_t firstBytes;  // what the channel takes of the record at first
    int restErr;        // how the first write of the rest fails, 0: it does not
};

class CutReplyTest : public ModemTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutReplyTest, IsCompletedWithOneClockReading) {
    const CutCase& c = GetParam();
    gClockNs = 10000 * kMs;
    startSession(ModemOptions::thin());
    if (c.restErr == EAGAIN) allowErrors(kFullLines);

    // The clock moves on by more than a millisecond while the record is half out.
    constexpr nsecs_t kReplyNs = 20000 * kMs + 123457;
    gClockNs = kReplyNs;
    cutNextWrite(Pelnora::g_fd_avsync, c.firstBytes, c.restErr, [] { gClockNs += 1234567; });
    modem().sendRecord(AV_MSG_DL_TIME, 5, 0x80000000u);
    EXPECT_EQ(expectReport(), kReplyNs) << "the first attempt's clock reading";
    EXPECT_TRUE(cutDone()) << "the channel never took the record in part";
    EXPECT_TRUE(modem().quietFor(200ms)) << "one record, and nothing after it";
    EXPECT_EQ(VTAVSync::mAV.localTimeNs, kReplyNs);
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 5500112);

    // The channel works as before.
    gClockNs = 30000 * kMs;
    modem().sendRecord(AV_MSG_DL_TIME, 7, 0);
    EXPECT_EQ(expectReport(), 30000 * kMs);
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutReplyTest,
                         ::testing::Values(CutCase{"TenBytesThenTheRest", 10, 0},
                                           CutCase{"FourBytesThenFull", 4, EAGAIN},
                                           CutCase{"EightBytesThenInterrupted", 8, EINTR}),
                         CaseName());

}  // namespace
}  // namespace avsync_test
