// SPDX-License-Identifier: Apache-2.0
#include "ModemContract.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

namespace avsync_emulator {

// Builds the modem's time records and moves whole records over a file descriptor. encodeDLTime
// splits microseconds into seconds and a 32-bit fraction; writeAll and readRecord loop over short
// transfers and EINTR, since one call may move only part of a record. Nothing is kept between
// calls.
Pelnora::AVSyncMsg encodeDLTime(int64_t us, FractionScale scale) {
    const int64_t seconds = us / 1000000;
    const uint64_t micros = static_cast<uint64_t>(us - seconds * 1000000);
    // Nominal: the least fraction whose 2^-32 s units reach |micros|, so that floor(f * 10^6 /
    // 2^32) is |micros| again; at most 4,294,963,002 for 999,999 us.
    const uint64_t fraction =
            scale == FractionScale::kNominal ? ((micros << 32) + 999999) / 1000000 : micros * 4294;
    // For 1,500,000 us the record holds 1 second and a fraction of 2,147,483,648 nominal, or
    // 2,147,000,000 at 4294 per microsecond; either scale fits 32 bits.
    return Pelnora::AVSyncMsg{Pelnora::AV_MSG_DL_TIME, static_cast<uint32_t>(seconds),
                              static_cast<uint32_t>(fraction)};
}

bool writeAll(int fd, const void* bytes, size_t len) {
    const auto* from = static_cast<const uint8_t*>(bytes);
    while (len > 0) {
        ssize_t n = write(fd, from, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        from += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

std::optional<Pelnora::AVSyncMsg> readRecord(int fd, std::chrono::milliseconds timeout) {
    uint8_t buf[kRecordSize];
    size_t got = 0;
    while (got < sizeof(buf)) {
        struct pollfd pfd = {fd, POLLIN, 0};
        // Each pass gets the full timeout again, so a record arriving in pieces can take longer
        // than |timeout| in total.
        int ready = poll(&pfd, 1, static_cast<int>(timeout.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || !(pfd.revents & POLLIN)) return std::nullopt;
        ssize_t n = read(fd, buf + got, sizeof(buf) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    Pelnora::AVSyncMsg msg;
    memcpy(&msg, buf, sizeof(msg));
    return msg;
}

}  // namespace avsync_emulator
