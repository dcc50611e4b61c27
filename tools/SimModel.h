// SPDX-License-Identifier: Apache-2.0
/*
 * The simulator's arithmetic, kept apart from the devices so that it can be checked on its own:
 * the modem's downlink clock and the modem's side of the local time encoding (the downlink time
 * encoding is the emulator's, encodeDLTime).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include <VTAVSync.h>

namespace avsync_sim {

// The modem's downlink audio clock against the host's monotonic clock: |offsetUs| at the host time
// |startNs|, running (1 + ppm / 10^6) times as fast as the host, and moved by each step's |us|
// from its host time |atNs| on.
struct ModemClock {
    struct Step {
        int64_t atNs;
        int64_t us;
    };
    int64_t startNs = 0;
    int64_t offsetUs = 0;
    double ppm = 0;
    std::vector<Step> steps = {};

    // The modem's time, in microseconds with a fraction, at the host time |hostNs|.
    double atUs(int64_t hostNs) const {
        int64_t stepped = 0;
        for (const Step& s : steps) stepped += hostNs >= s.atNs ? s.us : 0;
        return static_cast<double>(offsetUs) + static_cast<double>(stepped) +
               static_cast<double>(hostNs - startNs) / 1000.0 * (1.0 + ppm / 1e6);
    }
};

// The library's local time as its report carries it (4.3 fraction units per nanosecond): the
// earliest clock value in nanoseconds that encodes as |integer| and |fraction|. A saturated
// fraction stands for any time in the last 1,170,396 ns of the second; |exact| tells whether the
// value is exact to the nanosecond.
inline int64_t decodeLocalTimeNs(uint32_t integer, uint32_t fraction, bool* exact = nullptr) {
    if (exact) *exact = fraction != UINT32_MAX;
    const int64_t remainderNs = (static_cast<int64_t>(fraction) * 10 + 42) / 43;
    return static_cast<int64_t>(integer) * 1000000000 + remainderNs;
}

}  // namespace avsync_sim
