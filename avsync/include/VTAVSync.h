// SPDX-License-Identifier: Apache-2.0
/*
 * AV sync between the application processor and the modem for video telephony.
 *
 * Creating a VTAVSync opens the modem's AV-sync channel, waits for the modem, reports the local
 * monotonic time to it and starts the downlink thread, which keeps the reference pair mAV from
 * the modem's downlink time reports. getDLAudioTimeStamp() answers from that pair at any time.
 * All state is process-wide: at most one VTAVSync may exist at a time.
 */
#pragma once

#include <poll.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include <utils/Mutex.h>
#include <utils/RefBase.h>

// The timestamp is 64-bit microseconds, returned through a long: a 32-bit long wraps once the
// modem's time passes 2^31 us (35.8 minutes) and gives wrong answers without any warning.
static_assert(sizeof(long) == 8,
              "libavsync is 64-bit only: the timestamp is 64-bit microseconds in a long");

// What libavsync exports. The library is built with -fvisibility=hidden and
// -fvisibility-inlines-hidden: only what this header marks with AVSYNC_EXPORT (the class, with its
// members and its vtable, and the process-wide data) is in its dynamic symbol table, as listed in
// avsync/libavsync.symbols. The record types and conversions below are inline and need no export.
#define AVSYNC_EXPORT __attribute__((visibility("default")))

namespace Pelnora {

// The library's own, as the other process-wide data after VTAVSync (exported, not for callers).
// Guards VTAVSync::mAV between the downlink thread and the query; the only lock of the library.
extern AVSYNC_EXPORT android::Mutex g_lockAVsync;

// Record types on the channel.
enum : int32_t {
    AV_MSG_INIT = 1,     // library to modem: local time report
    AV_MSG_DL_TIME = 2,  // modem to library: downlink time report
    AV_MSG_RESET = 3,    // modem to library: clear the reference pair
};

// One 12-byte record, as it travels on the channel (native little-endian fields, no padding).
struct AVSyncMsg {
    int32_t type;
    uint32_t integer;   // whole seconds
    uint32_t fraction;  // part of a second, nominally in units of 2^-32 s
};
static_assert(sizeof(AVSyncMsg) == 12, "AVSyncMsg is a 12-byte record");

// The reference pair: the modem's downlink time dlTimeUs held at the local time localTimeNs.
struct AVSyncParam {
    int64_t localTimeNs;  // monotonic clock, ns; send time of the last local time report
    int64_t dlTimeUs;     // modem downlink time, us; 0 while none is known
};

// Local time encoding for AV_MSG_INIT: the fraction runs at 4.3 units per nanosecond and
// saturates in the last 1,170,396 ns of each second. Equal to the double product r * 4.3
// truncated to 32 bits, for every remainder r the monotonic clock gives.
inline AVSyncMsg encodeLocalTime(int64_t timeNs) {
    const int64_t seconds = timeNs / 1000000000;
    const int64_t remainderNs = timeNs - seconds * 1000000000;
    const int64_t fraction = remainderNs <= 0 ? 0 : remainderNs * 43 / 10;
    return AVSyncMsg{AV_MSG_INIT, static_cast<uint32_t>(seconds),
                     fraction > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(fraction)};
}

// Downlink time decoding: 4294 fraction units per microsecond. Never overflows and is never
// negative as a signed 64-bit value.
inline int64_t decodeDLTimeUs(uint32_t integer, uint32_t fraction) {
    return static_cast<int64_t>(static_cast<uint64_t>(integer) * 1000000u + fraction / 4294u);
}

// For callers: the constructor, the destructor (through android::sp), getDLAudioTimeStamp,
// getSteadyDLAudioTimeStamp and dump. Every other member, and the process-wide data (g_lockAVsync
// and the data after the class), is the library's own: public and exported because the device's
// ABI has them so, not for callers to use.
class AVSYNC_EXPORT VTAVSync : public android::RefBase {
  public:
    // For callers.
    VTAVSync();
    ~VTAVSync() override;

    // The library's own, up to the queries: the channel device and the time synchronisation.

    // Channel device.
    static void initFD();
    static int openFD();
    static void checkFD();
    int writeFD(int fd, void* buf, int size);
    static int closeFD();

    // Time synchronisation. The functions that work on mAV need g_lockAVsync held whenever the
    // downlink thread or a query may run.
    void avInit() REQUIRES(g_lockAVsync);
    static void* downlinkThread(void* arg);
    void HandleDLAVSync(unsigned char* buf) REQUIRES(g_lockAVsync);
    static void resetParam() REQUIRES(g_lockAVsync);

    // For callers: the two queries and the health report.

    // Current downlink audio timestamp in microseconds, 0 while no modem time is known.
    // Takes g_lockAVsync: never call it with the lock held.
    static void getDLAudioTimeStamp(long* timestamp) EXCLUDES(g_lockAVsync);

    // The steady downlink audio timestamp in microseconds, 0 while no modem time is known: the
    // same time as getDLAudioTimeStamp, estimated from the fastest recent reports at the modem
    // clock's rate, so that it neither jumps with each report's delay nor ever goes backwards
    // between two resets. 0 also from the moment the destructor asks the downlink thread to stop
    // until the next object's first report. Takes no lock and never waits for the downlink
    // thread; safe from any thread and with no object.
    static void getSteadyDLAudioTimeStamp(long* timestamp);

    // Writes a health report of the library (mode, channel, record counters, the reference pair
    // and the steady clock's estimate) to |fd| as text.
    static void dump(int fd) EXCLUDES(g_lockAVsync);

    // The library's own: the reference pair.
    static AVSyncParam mAV GUARDED_BY(g_lockAVsync);
};

// The library's own: process-wide data, exported for the device's ABI, not for callers.
extern AVSYNC_EXPORT int g_fd_avsync;  // channel descriptor; 0 means none
extern AVSYNC_EXPORT char g_fd_name[64];
extern AVSYNC_EXPORT int g_thin_md_mode;
extern AVSYNC_EXPORT struct pollfd g_poll_fds[2];
extern AVSYNC_EXPORT int g_poll_cnt;
extern AVSYNC_EXPORT pthread_t g_pthreadDownlink;
extern AVSYNC_EXPORT std::atomic<bool> g_bAVSyncDownlinkThreadRunning;

}  // namespace Pelnora
