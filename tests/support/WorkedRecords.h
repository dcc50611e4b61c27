// SPDX-License-Identifier: Apache-2.0
/*
 * The modem's worked values of the local time encoding, shared by the encoding test (the pure
 * function) and the clock test (the report the library writes). It needs only the library's
 * header: the encoding test is also built for devices, with no emulated modem.
 */
#pragma once

#include <stdint.h>

#include <vector>

namespace avsync_test {

struct LocalTimeCase {
    int64_t timeNs;
    uint32_t integer;
    uint32_t fraction;
    std::vector<uint8_t> wire;  // the record's bytes; empty: fields only
};

inline const std::vector<LocalTimeCase>& workedLocalTimes() {
    static const std::vector<LocalTimeCase> cases = {
            // zero time: type and eight zero bytes
            {0, 0, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
            // 4.3 units a nanosecond, truncated
            {1, 0, 4, {}},
            {7, 0, 30, {1, 0, 0, 0, 0, 0, 0, 0, 0x1e, 0, 0, 0}},
            {10, 0, 43, {}},
            {123456789012, 123, 1964192751, {1, 0, 0, 0, 0x7b, 0, 0, 0, 0xef, 0x33, 0x13, 0x75}},
            // a quarter second is not 2^30 on this scale
            {3600250000000,
             3600,
             1075000000,
             {1, 0, 0, 0, 0x10, 0x0e, 0, 0, 0xc0, 0x32, 0x13, 0x40}},
            // the last value below saturation, then saturation to the end of the second
            {5998829603, 5, 4294967292u, {1, 0, 0, 0, 5, 0, 0, 0, 0xfc, 0xff, 0xff, 0xff}},
            {5998829604, 5, 4294967295u, {1, 0, 0, 0, 5, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
            {5999999999, 5, 4294967295u, {}},
            {999999999, 0, 4294967295u, {}},
            // a new second starts the fraction again
            {6000000000, 6, 0, {1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0}},
            {1000000000, 1, 0, {}},
            // seconds travel as their low 32 bits
            {(int64_t{1} << 32) * 1000000000 + 1, 0, 4, {}},
            // a negative time still encodes, with fraction 0
            {-1, 0, 0, {}},
            {-1500000000, 0xffffffffu, 0, {}},
            // not the inverse of the decoding
            {12500000000, 12, 2150000000u, {}},
    };
    return cases;
}

// The worked values that give the record's bytes.
inline std::vector<LocalTimeCase> workedLocalTimesOnTheWire() {
    std::vector<LocalTimeCase> onWire;
    for (const LocalTimeCase& c : workedLocalTimes()) {
        if (!c.wire.empty()) onWire.push_back(c);
    }
    return onWire;
}

}  // namespace avsync_test
