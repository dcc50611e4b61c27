// SPDX-License-Identifier: Apache-2.0
// The simulator's arithmetic against the library's own conversions: a figure built on a wrong
// encoding would measure the simulator, not the library.
#include <gtest/gtest.h>

#include "ModemContract.h"
#include "SimModel.h"

namespace avsync_sim {
namespace {

// The fraction read in the channel's nominal unit, 2^-32 s, as the modem means it.
int64_t nominalUs(const Pelnora::AVSyncMsg& msg) {
    return static_cast<int64_t>(msg.integer) * 1000000 +
           static_cast<int64_t>((static_cast<uint64_t>(msg.fraction) * 1000000) >> 32);
}

TEST(SimModelTest, DownlinkTimeDecodesToTheModemsMicrosecondsInEitherScale) {
    using avsync_emulator::encodeDLTime;
    using avsync_emulator::FractionScale;
    const int64_t cases[] = {
            1,        // the smallest time that is not "none known"
            999999,   // the largest part of a second
            1000000,  // a whole second, fraction 0
            100000000 + 12345,
            4294967295LL * 1000000 + 999999,  // the largest time a record can carry
    };
    for (int64_t us : cases) {
        Pelnora::AVSyncMsg msg = encodeDLTime(us, FractionScale::kPerMicrosecond);
        EXPECT_EQ(msg.type, Pelnora::AV_MSG_DL_TIME);
        EXPECT_EQ(Pelnora::decodeDLTimeUs(msg.integer, msg.fraction), us) << us;
        EXPECT_EQ(nominalUs(encodeDLTime(us)), us) << us;
    }
    // Every part of a second: per microsecond through the library's decoding, nominal in 2^-32 s.
    for (int64_t micros = 0; micros < 1000000; micros++) {
        Pelnora::AVSyncMsg msg = encodeDLTime(7000000 + micros, FractionScale::kPerMicrosecond);
        ASSERT_EQ(Pelnora::decodeDLTimeUs(msg.integer, msg.fraction), 7000000 + micros);
        ASSERT_EQ(nominalUs(encodeDLTime(7000000 + micros)), 7000000 + micros);
    }
    // The nominal fraction, read at 4294 units per microsecond, runs ahead up to 225 us.
    EXPECT_EQ(Pelnora::decodeDLTimeUs(0, encodeDLTime(999999).fraction), 999999 + 225);
}

TEST(SimModelTest, LocalTimeDecodesToTheLibrarysClock) {
    struct {
        int64_t ns;
        bool exact;
    } cases[] = {
            {0, true},           {7, true}, {123456789012, true},
            {5998829603, true},   // the last remainder before the fraction saturates
            {5998829604, false},  // saturated: the earliest time of the saturated stretch
    };
    for (const auto& c : cases) {
        Pelnora::AVSyncMsg msg = Pelnora::encodeLocalTime(c.ns);
        bool exact = !c.exact;
        EXPECT_EQ(decodeLocalTimeNs(msg.integer, msg.fraction, &exact), c.ns) << c.ns;
        EXPECT_EQ(exact, c.exact) << c.ns;
    }
    // A saturated fraction never decodes later than the time it came from.
    Pelnora::AVSyncMsg last = Pelnora::encodeLocalTime(5999999999);
    EXPECT_LE(decodeLocalTimeNs(last.integer, last.fraction), 5999999999);
    // Every remainder that does not saturate decodes exactly.
    for (int64_t r = 0; r < 998829604; r += 9973) {
        Pelnora::AVSyncMsg msg = Pelnora::encodeLocalTime(3000000000 + r);
        ASSERT_EQ(decodeLocalTimeNs(msg.integer, msg.fraction), 3000000000 + r);
    }
}

TEST(SimModelTest, ModemClockRunsAtItsRate) {
    ModemClock clock{1000000000, 100000000, 50};
    EXPECT_DOUBLE_EQ(clock.atUs(1000000000), 100000000.0);
    EXPECT_DOUBLE_EQ(clock.atUs(2000000000), 100000000.0 + 1000050.0);  // 1 s + 50 us
    ModemClock slow{0, 0, -100};
    EXPECT_DOUBLE_EQ(slow.atUs(10000000000), 10000000.0 - 1000.0);
    // A step moves the clock from its moment on, either way, and keeps the rate.
    ModemClock stepped{0, 1000000, 500, {{2000000000, -50000}}};
    EXPECT_DOUBLE_EQ(stepped.atUs(1999999000), 1000000.0 + 1999999.0 * 1.0005);
    EXPECT_DOUBLE_EQ(stepped.atUs(2000000000), 1000000.0 - 50000.0 + 2000000.0 * 1.0005);
    stepped.steps[0].us = 200000;
    EXPECT_DOUBLE_EQ(stepped.atUs(3000000000), 1000000.0 + 200000.0 + 3000000.0 * 1.0005);
    // Several steps add up, each from its own moment, whatever the order they are given in.
    ModemClock twice{0, 1000000, 0, {{3000000000, -10000}, {2000000000, 50000}}};
    EXPECT_DOUBLE_EQ(twice.atUs(1999999000), 1000000.0 + 1999999.0);
    EXPECT_DOUBLE_EQ(twice.atUs(2500000000), 1000000.0 + 50000.0 + 2500000.0);
    EXPECT_DOUBLE_EQ(twice.atUs(3000000000), 1000000.0 + 40000.0 + 3000000.0);
}

}  // namespace
}  // namespace avsync_sim
