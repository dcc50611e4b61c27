// SPDX-License-Identifier: Apache-2.0
/*
 * The lines the library writes for one downlink time report, with its formats, priorities and
 * field widths, through the same liblog: three between the read and the clock reading of its
 * reply, one after the reply. A host that stands in for the library writes them to cost what the
 * library's own lines cost.
 */
#pragma once

#include <stdint.h>

#include <VTAVSync.h>

namespace avsync_emulator {

// The library's own tag; a stand-in that logs where the library's lines are shown takes another.
constexpr char kLibraryTag[] = "AVSync ";

// Before the reply: the read of |len| bytes whose first record is |record| (the rest of the
// library's zero-filled buffer dumps as zeros), its type and its time.
void logReportRead(const char* tag, const uint8_t* record, int len);
// After the reply: the local time report |reply| sent at |sentNs|.
void logReplySent(const char* tag, int64_t sentNs, const Pelnora::AVSyncMsg& reply);

}  // namespace avsync_emulator
