// SPDX-License-Identifier: Apache-2.0
/*
 * The estimator fuzzer's input format, shared by the fuzzer (decode) and the seed writer
 * (encode). An input is a header and a list of 12-byte steps; every byte string decodes.
 *
 * Header, 8 bytes: the local clock's start in ns (48 bits, little-endian), then the modem clock's
 * rate against it (int16, taken modulo 2001 as -2000..2000 ppm).
 * Step, 12 bytes: kind, exponent, mantissa (u16), then two u32 words A and B. The local clock first
 * advances by mantissa * 10^(exponent % 13) ns (it never goes back, as the monotonic clock, and
 * stops at 2^60 ns); the modem clock advances with it at its rate. Then, by kind % 16:
 *   0-7   a report: the modem's time less a delay of (A & 0xffff) >> (B % 16) us;
 *   8-9   the modem clock steps by int32(A) * 10^(B % 10) us, then a report as above without delay;
 *   10    the modem clock is set to the time the record fields A.B decode to, then a report;
 *   11-14 a query at the local time;
 *   15    a reset.
 * The modem's times stay within what the record path can decode: 0 to decodeDLTimeUs(~0, ~0).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <VTAVSync.h>

namespace avsync_fuzz {

constexpr size_t kSeriesHeader = 8;
constexpr size_t kSeriesStep = 12;
constexpr int64_t kLatestLocalNs = int64_t{1} << 60;  // 36 years of uptime
inline const int64_t kTopModemUs = Pelnora::decodeDLTimeUs(0xffffffffu, 0xffffffffu);

enum class StepKind { kReport, kQuery, kReset };

struct SeriesStep {
    StepKind kind;
    int64_t localNs;  // the local time of the step
    int64_t modemUs;  // a report's modem time
};

namespace series_detail {

inline uint32_t le(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

inline int64_t pow10(int e) {
    int64_t v = 1;
    while (e-- > 0) v *= 10;
    return v;
}

}  // namespace series_detail

// Decodes an input into its steps.
inline std::vector<SeriesStep> decodeSeries(const uint8_t* data, size_t size) {
    using namespace series_detail;
    std::vector<SeriesStep> steps;
    if (size < kSeriesHeader) return steps;
    int64_t localNs = int64_t{le(data, 4)} | int64_t{le(data + 4, 2)} << 32;
    const int64_t ppm = int16_t(le(data + 6, 2)) % 2001;
    __int128 modemNs = 0;  // the modem's clock at localNs, in ns
    const __int128 topNs = __int128{kTopModemUs} * 1000;
    for (size_t at = kSeriesHeader; at + kSeriesStep <= size; at += kSeriesStep) {
        const uint8_t* p = data + at;
        const int kind = p[0] % 16;
        const int64_t advance = int64_t{le(p + 2, 2)} * pow10(p[1] % 13);
        const uint32_t a = le(p + 4, 4), b = le(p + 8, 4);
        const int64_t next = std::min(kLatestLocalNs, localNs + advance);
        modemNs += __int128{next - localNs} * (1000000 + ppm) / 1000000;
        localNs = next;
        int64_t delayUs = 0;
        if (kind < 8) {
            delayUs = (a & 0xffff) >> (b % 16);
        } else if (kind < 10) {
            modemNs += __int128{int32_t(a)} * pow10(b % 10) * 1000;
        } else if (kind == 10) {
            modemNs = __int128{Pelnora::decodeDLTimeUs(a, b)} * 1000;
        }
        modemNs = std::clamp<__int128>(modemNs, 0, topNs);
        if (kind <= 10) {
            const int64_t modemUs = std::max<int64_t>(0, int64_t(modemNs / 1000) - delayUs);
            steps.push_back({StepKind::kReport, localNs, modemUs});
        } else {
            steps.push_back({kind < 15 ? StepKind::kQuery : StepKind::kReset, localNs, 0});
        }
    }
    return steps;
}

// The seed writer's side: a header and steps in the format above.
inline std::vector<uint8_t> seriesHeader(int64_t startNs, int ppm) {
    std::vector<uint8_t> out(kSeriesHeader);
    for (int i = 0; i < 6; i++) out[i] = uint8_t(startNs >> (8 * i));
    const uint16_t rate = uint16_t(int16_t(ppm));
    out[6] = uint8_t(rate);
    out[7] = uint8_t(rate >> 8);
    return out;
}

inline void addSeriesStep(std::vector<uint8_t>& out, int kind, uint16_t mantissa, int exponent,
                          uint32_t a = 0, uint32_t b = 0) {
    const uint8_t step[kSeriesStep] = {uint8_t(kind),          uint8_t(exponent), uint8_t(mantissa),
                                       uint8_t(mantissa >> 8), uint8_t(a),        uint8_t(a >> 8),
                                       uint8_t(a >> 16),       uint8_t(a >> 24),  uint8_t(b),
                                       uint8_t(b >> 8),        uint8_t(b >> 16),  uint8_t(b >> 24)};
    out.insert(out.end(), step, step + kSeriesStep);
}

}  // namespace avsync_fuzz
