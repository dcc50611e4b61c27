// The local time report against an exact clock. This binary defines systemTime, which the
// dynamic linker then binds for the library's calls ahead of libutils' own.
#include <atomic>

#include <utils/Timers.h>

#include "ModemTest.h"

namespace {

std::atomic<nsecs_t> gClockNs{0};

}  // namespace

extern "C" nsecs_t systemTime(int /*clock*/) {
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

}  // namespace
}  // namespace avsync_test
