// SPDX-License-Identifier: Apache-2.0
/*
 * The estimator fuzzer's input format, shared by the fuzzer (decode) and the seed writer
 * (encode). An input is a header and a list of 12-byte steps; every byte string decodes.
 *
 * Header, 8 bytes: the local clock's start in ns (48 bits, little-endian), then the modem clock's
 * rate against it: an int16 v, |v| <= 2000 as v ppm, beyond stretched to reach +-50,000 ppm at
 * +-32767 (seriesPpm), as far as any rate is to be followed or said.
 * Step, 12 bytes: kind, exponent, mantissa (u16), then two u32 words A and B. The local clock first
 * advances by mantissa * 10^(exponent % 13) ns (it never goes back, as the monotonic clock, and
 * stops at 2^60 ns); the modem clock advances with it at its rate. Then, by kind % 16:
 *   0-7   a report: the modem's time less a delay of (A & 0xffff) >> (B % 16) us;
 *   8-9   the modem clock steps by int32(A) * 10^(B % 10) us, then a report as above without delay;
 *   10    the modem clock is set to the time the record fields A.B decode to, then a report;
 *   11-12 a query at the local time;
 *   13    a backlog: 2 + A % 64 reports every (B & 0xffff) us of the local clock that the downlink
 *         thread, held up, takes at once when the last is due, one every (B >> 16) % 64 us;
 *   14    with B % 2 == 0, a host catching up: 2 + A % 64 reports every (B >> 1 & 0x7fff) us, each
 *         late by a share falling linearly from (A >> 8 & 0xff) / 10 ms to (A >> 16 & 0xff) / 10
 *         ms, plus (A >> 24) * 4 us; a report never overtakes the one before. With B % 2 == 1, a
 *         wild record: a report of the modem's time with its fraction saturated (A % 2 == 0; the
 *         end of its second) or 1000 s ahead, the modem's clock unchanged;
 *   15    a reset.
 * The modem's times stay within what the record path can decode: 0 to decodeDLTimeUs(~0, ~0).
 * Each step also carries the modem's true time at its local time, for the checks against the
 * truth: every report but a wild one is at or behind it (delays are never negative).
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
    int64_t truthNs;  // the modem's clock at localNs
    bool wild;        // a report off the modem's clock, ahead of it
    // How far the modem's clock was stepped back at this step, ns (0: not), or would have run on
    // beyond the top of the domain since the step before: a clock held at the top is one that ran
    // on and stepped back to it. And whether it is held at an edge of the domain (a clock that no
    // longer runs).
    int64_t steppedBackNs;
    bool held;
};

constexpr int kTopPpm = 50000;

// The header's rate: -2000..2000 ppm one for one, then stretched to +-kTopPpm.
inline int64_t seriesPpm(int16_t v) {
    constexpr int64_t kFine = 2000, kTop = 32767;
    const int64_t magnitude = v < 0 ? -int64_t{v} : int64_t{v};
    if (magnitude <= kFine) return v;
    const int64_t ppm =
            kFine + (std::min(magnitude, kTop) - kFine) * (kTopPpm - kFine) / (kTop - kFine);
    return v < 0 ? -ppm : ppm;
}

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
    const int64_t ppm = seriesPpm(int16_t(le(data + 6, 2)));
    __int128 modemNs = 0;  // the modem's clock at localNs, in ns
    const __int128 topNs = __int128{kTopModemUs} * 1000;
    int64_t backNs = 0;    // the step back of the current input step
    __int128 stoodNs = 0;  // how far the clock would have run beyond the top since the last step
    // The modem's clock after the local one advanced to |next|.
    const auto advanceTo = [&](int64_t next) {
        next = std::min(kLatestLocalNs, next);
        modemNs += __int128{next - localNs} * (1000000 + ppm) / 1000000;
        if (modemNs > topNs) stoodNs += modemNs - topNs;
        modemNs = std::clamp<__int128>(modemNs, 0, topNs);
        localNs = next;
    };
    const auto truth = [&]() { return int64_t(modemNs); };
    const auto held = [&]() { return modemNs <= 0 || modemNs >= topNs; };
    const auto push = [&](StepKind kind, int64_t atNs, int64_t modemUs, bool wild) {
        const __int128 back = std::min<__int128>(backNs + stoodNs, INT64_MAX);
        steps.push_back({kind, atNs, modemUs, truth(), wild, int64_t(back), held()});
        backNs = 0;
        stoodNs = 0;
    };
    const auto report = [&](int64_t atNs, int64_t modemUs, bool wild = false) {
        push(StepKind::kReport, atNs, std::clamp<int64_t>(modemUs, 0, kTopModemUs), wild);
    };
    for (size_t at = kSeriesHeader; at + kSeriesStep <= size; at += kSeriesStep) {
        const uint8_t* p = data + at;
        const int kind = p[0] % 16;
        const int64_t advance = int64_t{le(p + 2, 2)} * pow10(p[1] % 13);
        const uint32_t a = le(p + 4, 4), b = le(p + 8, 4);
        advanceTo(localNs + advance);
        if (kind == 13) {
            // Reports made while the thread is held, their modem times of their own moments.
            const int n = 2 + int(a % 64);
            const int64_t everyNs = int64_t{b & 0xffff} * 1000,
                          drainNs = int64_t{(b >> 16) % 64} * 1000;
            std::vector<int64_t> made;
            for (int k = 0; k < n; k++) {
                if (k > 0) advanceTo(localNs + everyNs);
                made.push_back(int64_t(modemNs / 1000));
            }
            for (int k = 0; k < n; k++) {
                if (k > 0) advanceTo(localNs + drainNs);
                report(localNs, made[k]);
            }
            continue;
        }
        if (kind == 14 && b % 2 == 0) {
            // Each report made on time, taken late; arrivals in the order made, the clocks run
            // on to each.
            const int n = 2 + int(a % 64);
            const int64_t everyNs = int64_t{b >> 1 & 0x7fff} * 1000;
            const int64_t fromNs = int64_t{a >> 8 & 0xff} * 100000;
            const int64_t toNs = int64_t{a >> 16 & 0xff} * 100000;
            const int64_t randomNs = int64_t{a >> 24} * 4000;
            const int64_t startNs = localNs;
            const __int128 startModemNs = modemNs;
            int64_t dueNs = localNs;
            for (int k = 0; k < n; k++) {
                const int64_t madeNs = std::min(kLatestLocalNs, startNs + everyNs * k);
                const __int128 madeModemNs = std::clamp<__int128>(
                        startModemNs + __int128{madeNs - startNs} * (1000000 + ppm) / 1000000, 0,
                        topNs);
                const int64_t shareNs = fromNs + (toNs - fromNs) * k / (n - 1);
                const int64_t random = randomNs * ((k * 37 + 11) % 64) / 63;
                dueNs = std::max(dueNs, std::min(kLatestLocalNs, madeNs + shareNs + random));
                advanceTo(std::max(localNs, dueNs));
                report(localNs, int64_t(madeModemNs / 1000));
            }
            continue;
        }
        if (kind == 14) {
            const int64_t nowUs = int64_t(modemNs / 1000);
            const int64_t wildUs = a % 2 == 0 ? nowUs / 1000000 * 1000000 + 999999
                                              : nowUs + int64_t{1000} * 1000000;
            report(localNs, wildUs, true);
            continue;
        }
        int64_t delayUs = 0;
        const __int128 beforeNs = modemNs;
        if (kind < 8) {
            delayUs = (a & 0xffff) >> (b % 16);
        } else if (kind < 10) {
            modemNs += __int128{int32_t(a)} * pow10(b % 10) * 1000;
        } else if (kind == 10) {
            modemNs = __int128{Pelnora::decodeDLTimeUs(a, b)} * 1000;
        }
        modemNs = std::clamp<__int128>(modemNs, 0, topNs);
        backNs = modemNs < beforeNs ? int64_t(beforeNs - modemNs) : 0;
        if (kind <= 10) {
            report(localNs, std::max<int64_t>(0, int64_t(modemNs / 1000) - delayUs));
        } else {
            push(kind < 15 ? StepKind::kQuery : StepKind::kReset, localNs, 0, false);
        }
    }
    return steps;
}

// The seed writer's side: a header and steps in the format above.
inline std::vector<uint8_t> seriesHeader(int64_t startNs, int ppm) {
    std::vector<uint8_t> out(kSeriesHeader);
    for (int i = 0; i < 6; i++) out[i] = uint8_t(startNs >> (8 * i));
    // seriesPpm's inverse: the smallest v that reads as |ppm| or more.
    int magnitude = ppm < 0 ? -ppm : ppm;
    if (magnitude > 2000) {
        magnitude = std::min(32767, 2000 + ((magnitude - 2000) * 30767 + (kTopPpm - 2000) - 1) /
                                                    (kTopPpm - 2000));
    }
    const uint16_t rate = uint16_t(int16_t(ppm < 0 ? -magnitude : magnitude));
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
