// SPDX-License-Identifier: Apache-2.0
/*
 * The modem's side of the channel contract, in one place for everything that plays the modem:
 * the size of a record, the playback delay the library answers with, and reading and writing
 * whole records on the modem's end of a channel.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <optional>

#include <VTAVSync.h>

namespace avsync_emulator {

constexpr size_t kRecordSize = sizeof(Pelnora::AVSyncMsg);

// The library answers the modem's downlink time less this: the audio a report stands for is
// played that long after the modem's clock passed it.
constexpr int64_t kPlaybackDelayUs = 60000;

// How a modem writes the fraction of a second in a downlink time report: in the channel's nominal
// unit, 2^-32 s, or at 4294 units per microsecond, which the latest query's decoding reads back
// exactly (a nominal fraction reads up to 225 us ahead there, at the end of each second).
enum class FractionScale { kNominal, kPerMicrosecond };

// A downlink time report for |us| microseconds (not negative), its fraction in |scale|. Read in
// that scale, the record gives back exactly |us|.
Pelnora::AVSyncMsg encodeDLTime(int64_t us, FractionScale scale = FractionScale::kNominal);

// Writes all of |len| bytes, retrying interrupted and short writes. False on any other failure,
// with errno set.
bool writeAll(int fd, const void* bytes, size_t len);
inline bool writeRecord(int fd, const Pelnora::AVSyncMsg& msg) {
    return writeAll(fd, &msg, sizeof(msg));
}

// Reads one whole record, waiting at most |timeout| for each part of it. Nothing when the time
// runs out, the other end is gone or the read fails.
std::optional<Pelnora::AVSyncMsg> readRecord(int fd, std::chrono::milliseconds timeout);

}  // namespace avsync_emulator
