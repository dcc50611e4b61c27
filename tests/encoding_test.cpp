// The record layout and the two time conversions, against the modem's worked values.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <VTAVSync.h>

namespace {

using Pelnora::AVSyncMsg;
using Pelnora::decodeDLTimeUs;
using Pelnora::encodeLocalTime;

struct EncodeCase {
    int64_t timeNs;
    uint32_t integer;
    uint32_t fraction;
    std::vector<uint8_t> wire;  // empty: fields only
};

class LocalTimeEncoding : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(LocalTimeEncoding, GivesFieldsAndWireBytes) {
    const EncodeCase& c = GetParam();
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

INSTANTIATE_TEST_SUITE_P(
        Worked, LocalTimeEncoding,
        ::testing::Values(
                // zero time: type and eight zero bytes
                EncodeCase{0, 0, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                // 4.3 units a nanosecond, truncated
                EncodeCase{1, 0, 4, {}},
                EncodeCase{7, 0, 30, {1, 0, 0, 0, 0, 0, 0, 0, 0x1e, 0, 0, 0}},
                EncodeCase{10, 0, 43, {}},
                EncodeCase{123456789012,
                           123,
                           1964192751,
                           {1, 0, 0, 0, 0x7b, 0, 0, 0, 0xef, 0x33, 0x13, 0x75}},
                // a quarter second is not 2^30 on this scale
                EncodeCase{3600250000000,
                           3600,
                           1075000000,
                           {1, 0, 0, 0, 0x10, 0x0e, 0, 0, 0xc0, 0x32, 0x13, 0x40}},
                // the last value below saturation, then saturation to the end of the second
                EncodeCase{5998829603,
                           5,
                           4294967292u,
                           {1, 0, 0, 0, 5, 0, 0, 0, 0xfc, 0xff, 0xff, 0xff}},
                EncodeCase{5998829604,
                           5,
                           4294967295u,
                           {1, 0, 0, 0, 5, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
                EncodeCase{5999999999, 5, 4294967295u, {}},
                EncodeCase{999999999, 0, 4294967295u, {}},
                // a new second starts the fraction again
                EncodeCase{6000000000, 6, 0, {1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0}},
                EncodeCase{1000000000, 1, 0, {}},
                // seconds travel as their low 32 bits
                EncodeCase{(int64_t{1} << 32) * 1000000000 + 1, 0, 4, {}},
                // a negative time still encodes, with fraction 0
                EncodeCase{-1, 0, 0, {}}, EncodeCase{-1500000000, 0xffffffffu, 0, {}},
                // not the inverse of the decoding
                EncodeCase{12500000000, 12, 2150000000u, {}}));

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

TEST(LocalTimeEncodingTest, FractionNeverDecreasesWithinASecond) {
    uint32_t last = 0;
    for (int64_t r = 0; r < 1000000000; r += 7919) {
        uint32_t f = encodeLocalTime(r).fraction;
        ASSERT_GE(f, last) << "r=" << r;
        ASSERT_NE(f, 4294967293u);
        ASSERT_NE(f, 4294967294u);
        last = f;
    }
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
