// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes into HandleDLAVSync, under the lock as the downlink thread calls it. After each
// record the pair, the reply on the wire and the query's answer must agree with the record. The
// two bytes after the record, which the handler never reads, make the channel interrupt (EINTR)
// or refuse as full (EAGAIN) the reply's first writes: the reply must still go out once, at once.
#include <errno.h>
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
using avsync_emulator::kRecordSize;

constexpr int64_t kPromptNs = 500000000;  // a reply retried at once, not after a pause

// The write faults an input asks for: none, or 1 to 3 writes interrupted or refused as full.
struct Faults {
    int err = 0;
    int count = 0;
};

Faults faultsOf(const uint8_t* data, size_t size) {
    if (size <= kRecordSize) return {};
    const uint8_t op = data[kRecordSize];
    const int count = 1 + (size > kRecordSize + 1 ? data[kRecordSize + 1] % 3 : 0);
    switch (op % 3) {
        case 1:
            return {EINTR, count};
        case 2:
            return {EAGAIN, count};
        default:
            return {};
    }
}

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
    if (size < kRecordSize) return 0;  // the handler reads one whole record
    avsync_fuzz::FuzzSession& session = avsync_fuzz::FuzzSession::get();
    session.resetTally();                               // the lines of this record alone
    std::vector<unsigned char> buf(data, data + size);  // exactly the input: overreads show
    AVSyncMsg msg;
    memcpy(&msg, data, sizeof(msg));

    const Faults faults = faultsOf(data, size);
    session.modem().failNextWrites(faults.err, faults.count);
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
    const int attempts = session.modem().writeAttempts() - writes;
    session.modem().acceptWrites();  // an input that wrote nothing leaves no fault behind
    const avsync_fuzz::LogTally t = session.tally();
    const bool replied = msg.type == Pelnora::AV_MSG_DL_TIME || msg.type == Pelnora::AV_MSG_RESET;
    if (replied) {
        // An interrupted write is made again with no line; a refused one logs its two lines.
        // libFuzzer's own timer signal may interrupt any write as well: one more attempt, or a
        // refused one seen as interrupted, never a line more or a reply more.
        const size_t refusedMost = faults.err == EAGAIN ? 2u * faults.count : 0u;
        FUZZ_CHECK(attempts >= 1 + faults.count * (faults.err != 0), "%d writes, %d faults",
                   attempts, faults.count);
        FUZZ_CHECK(t.reports == 1, "%zu reports written for one record", t.reports);
        FUZZ_CHECK(t.refusedLines <= refusedMost && (t.refusedLines & 1) == 0,
                   "%zu lines of refused writes for %d faults %d", t.refusedLines, faults.count,
                   faults.err);
        FUZZ_CHECK(end - start < kPromptNs, "reply took %lld ns", (long long)(end - start));
    }
    FUZZ_CHECK(t.droppedReplies == 0 && t.unexpectedErrors == 0, "unexpected error lines");

    switch (msg.type) {
        case Pelnora::AV_MSG_DL_TIME:
            FUZZ_CHECK(after.dlTimeUs == Pelnora::decodeDLTimeUs(msg.integer, msg.fraction),
                       "stored %lld for %x.%x", (long long)after.dlTimeUs, msg.integer,
                       msg.fraction);
            FUZZ_CHECK(after.dlTimeUs >= 0, "negative time %lld", (long long)after.dlTimeUs);
            checkReply(after, start, end);
            break;
        case Pelnora::AV_MSG_RESET:
            FUZZ_CHECK(after.dlTimeUs == 0, "time %lld kept by a reset", (long long)after.dlTimeUs);
            checkReply(after, start, end);
            break;
        default:
            FUZZ_CHECK(attempts == 0 && t.reports == 0, "%d writes for type %d", attempts,
                       msg.type);
            FUZZ_CHECK(after.dlTimeUs == before.dlTimeUs && after.localTimeNs == before.localTimeNs,
                       "type %d changed the pair", msg.type);
            break;
    }
    checkQuery(after);
    return 0;
}
