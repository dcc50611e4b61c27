// Arbitrary bytes into HandleDLAVSync, under the lock as the downlink thread calls it. After each
// record the pair, the reply on the wire and the query's answer must agree with the record.
#include <string.h>

#include <vector>

#include <utils/Mutex.h>
#include <utils/Timers.h>

#include "FuzzSession.h"
#include "ModemContract.h"

using Pelnora::AVSyncMsg;
using Pelnora::AVSyncParam;
using Pelnora::VTAVSync;

namespace {

using avsync_emulator::kPlaybackDelayUs;

void checkReply(const AVSyncParam& after, int64_t before, int64_t handled) {
    AVSyncMsg reply = avsync_fuzz::expectReply();
    AVSyncMsg expected = Pelnora::encodeLocalTime(after.localTimeNs);
    FUZZ_CHECK(reply.type == Pelnora::AV_MSG_INIT, "reply type %d", reply.type);
    FUZZ_CHECK(reply.integer == expected.integer && reply.fraction == expected.fraction,
               "reply %x.%x does not carry the stored time %lld", reply.integer, reply.fraction,
               (long long)after.localTimeNs);
    FUZZ_CHECK(after.localTimeNs >= before && after.localTimeNs <= handled,
               "stored time %lld outside the handling [%lld, %lld]", (long long)after.localTimeNs,
               (long long)before, (long long)handled);
}

// The query's answer must lie between the ones the stored pair gives at the clock readings
// around it.
void checkQuery(const AVSyncParam& pair) {
    const int64_t from = systemTime(SYSTEM_TIME_MONOTONIC);
    long answer = -1;
    VTAVSync::getDLAudioTimeStamp(&answer);
    const int64_t to = systemTime(SYSTEM_TIME_MONOTONIC);
    if (pair.dlTimeUs == 0) {
        FUZZ_CHECK(answer == 0, "answer %ld with no modem time", answer);
        return;
    }
    const int64_t low = pair.dlTimeUs - kPlaybackDelayUs + (from - pair.localTimeNs) / 1000;
    const int64_t high = pair.dlTimeUs - kPlaybackDelayUs + (to - pair.localTimeNs) / 1000;
    FUZZ_CHECK(answer >= low && answer <= high, "answer %ld outside [%lld, %lld]", answer,
               (long long)low, (long long)high);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < avsync_emulator::kRecordSize) return 0;  // the handler reads one whole record
    avsync_fuzz::FuzzSession& session = avsync_fuzz::FuzzSession::get();
    session.resetTally();  // the log is not checked here: keep it from growing
    std::vector<unsigned char> buf(data, data + size);  // exactly the input: overreads show
    AVSyncMsg msg;
    memcpy(&msg, data, sizeof(msg));

    const int writes = session.modem().writeAttempts();
    AVSyncParam before, after;
    int64_t start, end;
    {
        android::Mutex::Autolock lock(Pelnora::g_lockAVsync);
        before = VTAVSync::mAV;
        start = systemTime(SYSTEM_TIME_MONOTONIC);
        session.sync()->HandleDLAVSync(buf.data());
        end = systemTime(SYSTEM_TIME_MONOTONIC);
        after = VTAVSync::mAV;
    }
    const int replies = session.modem().writeAttempts() - writes;

    switch (msg.type) {
        case Pelnora::AV_MSG_DL_TIME:
            FUZZ_CHECK(replies == 1, "%d writes for a time report", replies);
            FUZZ_CHECK(after.dlTimeUs == Pelnora::decodeDLTimeUs(msg.integer, msg.fraction),
                       "stored %lld for %x.%x", (long long)after.dlTimeUs, msg.integer,
                       msg.fraction);
            FUZZ_CHECK(after.dlTimeUs >= 0, "negative time %lld", (long long)after.dlTimeUs);
            checkReply(after, start, end);
            break;
        case Pelnora::AV_MSG_RESET:
            FUZZ_CHECK(replies == 1, "%d writes for a reset", replies);
            FUZZ_CHECK(after.dlTimeUs == 0, "time %lld kept by a reset", (long long)after.dlTimeUs);
            checkReply(after, start, end);
            break;
        default:
            FUZZ_CHECK(replies == 0, "%d writes for type %d", replies, msg.type);
            FUZZ_CHECK(after.dlTimeUs == before.dlTimeUs && after.localTimeNs == before.localTimeNs,
                       "type %d changed the pair", msg.type);
            break;
    }
    checkQuery(after);
    return 0;
}
