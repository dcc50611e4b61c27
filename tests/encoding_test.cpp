// SPDX-License-Identifier: Apache-2.0
// The record layout and the two time conversions, against the modem's worked values.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <VTAVSync.h>

#include "WorkedRecords.h"

namespace avsync_test {
namespace {

using Pelnora::AVSyncMsg;
using Pelnora::decodeDLTimeUs;
using Pelnora::encodeLocalTime;

class LocalTimeEncoding : public ::testing::TestWithParam<LocalTimeCase> {};

TEST_P(LocalTimeEncoding, GivesFieldsAndWireBytes) {
    const LocalTimeCase& c = GetParam();
    AVSyncMsg msg = encodeLocalTime(c.timeNs);
    EXPECT_EQ(msg.type, Pelnora::AV_MSG_INIT);
    EXPECT_EQ(msg.integer, c.integer);
    EXPECT_EQ(msg.fraction, c.fraction);
    if (!c.wire.empty()) {
        std::vector<uint8_t> bytes(sizeof(msg));
        memcpy(bytes.data(), &msg, sizeof(msg));
        EXPECT_EQ(bytes, c.wire);
    }
}

INSTANTIATE_TEST_SUITE_P(Worked, LocalTimeEncoding, ::testing::ValuesIn(workedLocalTimes()));

// The integer form equals the double product of the platform's scale at every remainder that
// matters: around each boundary and on a coarse sweep of the second.
TEST(LocalTimeEncodingTest, MatchesTheDoubleProduct) {
    auto viaDouble = [](int64_t r) {
        double product = static_cast<double>(r) * 4.3;
        return product >= 4294967296.0 ? 0xffffffffu : static_cast<uint32_t>(product);
    };
    std::vector<int64_t> remainders;
    for (int64_t r = 0; r < 1000000000; r += 999983) remainders.push_back(r);
    for (int64_t r : {int64_t{998829600}, int64_t{999999990}, int64_t{0}}) {
        for (int64_t d = 0; d < 10; d++) remainders.push_back(r + d);
    }
    for (int64_t r : remainders) {
        ASSERT_EQ(encodeLocalTime(42000000000 + r).fraction, viaDouble(r)) << "r=" << r;
    }
}

// A coarse sweep of the second, then every nanosecond across the top: the fraction never goes
// back, and the last step before saturation goes straight to the end of the second.
TEST(LocalTimeEncodingTest, FractionNeverDecreasesWithinASecond) {
    std::vector<int64_t> remainders;
    for (int64_t r = 0; r < 998829500; r += 7919) remainders.push_back(r);
    for (int64_t r = 998829500; r < 998829700; r++) remainders.push_back(r);
    for (int64_t r = 998829700; r < 1000000000; r += 7919) remainders.push_back(r);
    remainders.push_back(999999999);
    uint32_t last = 0;
    for (int64_t r : remainders) {
        const uint32_t f = encodeLocalTime(r).fraction;
        ASSERT_GE(f, last) << "r=" << r;
        ASSERT_TRUE(f <= 4294967292u || f == 0xffffffffu) << "r=" << r << " gives " << f;
        last = f;
    }
    EXPECT_EQ(last, 0xffffffffu);
}

struct DecodeCase {
    std::vector<uint8_t> wire;
    int64_t micros;
};

class DownlinkTimeDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DownlinkTimeDecoding, GivesMicroseconds) {
    const DecodeCase& c = GetParam();
    AVSyncMsg msg;
    ASSERT_EQ(c.wire.size(), sizeof(msg));
    memcpy(&msg, c.wire.data(), sizeof(msg));
    EXPECT_EQ(msg.type, Pelnora::AV_MSG_DL_TIME);
    EXPECT_EQ(decodeDLTimeUs(msg.integer, msg.fraction), c.micros);
}

INSTANTIATE_TEST_SUITE_P(
        Worked, DownlinkTimeDecoding,
        ::testing::Values(DecodeCase{{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
                          // below one microsecond's 4294 units nothing is added
                          DecodeCase{{2, 0, 0, 0, 0, 0, 0, 0, 0xc5, 0x10, 0, 0}, 0},
                          DecodeCase{{2, 0, 0, 0, 0, 0, 0, 0, 0xc6, 0x10, 0, 0}, 1},
                          DecodeCase{{2, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0x80}, 5500112},
                          DecodeCase{{2, 0, 0, 0, 0x10, 0x0e, 0, 0, 0, 0, 0, 0x40}, 3600250056},
                          // a full fraction is 225 us more than the next whole second
                          DecodeCase{{2, 0, 0, 0, 5, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, 6000225},
                          DecodeCase{{2, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0}, 6000000},
                          // the largest time, without overflow
                          DecodeCase{{2, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                                     4294967296000225}));

TEST(DownlinkTimeDecodingTest, IsNotTheInverseOfTheEncoding) {
    AVSyncMsg local = encodeLocalTime(12500000000);
    EXPECT_EQ(decodeDLTimeUs(local.integer, local.fraction), 12500698);
}

}  // namespace
}  // namespace avsync_test
