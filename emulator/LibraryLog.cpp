// SPDX-License-Identifier: Apache-2.0
#include "LibraryLog.h"

#include <string.h>

#include <android/log.h>

namespace avsync_emulator {

// Writes log lines in fixed formats for one time report and its reply. The first function copies
// one message out of the raw bytes, so its record must hold a whole one; len is only printed.
void logReportRead(const char* tag, const uint8_t* record, int len) {
    uint8_t b[16] = {};
    memcpy(b, record, sizeof(Pelnora::AVSyncMsg));
    __android_log_print(ANDROID_LOG_WARN, tag,
                        "[AVSYNC] read avsync data: len=%d, dump %x %x %x %x. %x %x %x %x.  %x %x "
                        "%x %x. %x %x %x %x.",
                        len, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10],
                        b[11], b[12], b[13], b[14], b[15]);
    Pelnora::AVSyncMsg msg;
    // Copying puts the fields in an aligned struct, as record may point anywhere in a byte buffer.
    memcpy(&msg, record, sizeof(msg));
    __android_log_print(ANDROID_LOG_WARN, tag, "HandleDLAVSync enter, msg type=%d", msg.type);
    __android_log_print(ANDROID_LOG_WARN, tag, "av_msg->integer=%x, av_msg->fraction=%x",
                        msg.integer, msg.fraction);
}

void logReplySent(const char* tag, int64_t sentNs, const Pelnora::AVSyncMsg& reply) {
    __android_log_print(ANDROID_LOG_INFO, tag, "avInit, st %llx, int=%x, frac=%x",
                        static_cast<unsigned long long>(sentNs), reply.integer, reply.fraction);
}

}  // namespace avsync_emulator
