// Arbitrary byte streams from the emulated modem into the running downlink thread. The input is
// a series of writes, each a 2-byte little-endian length (1 to 4096 bytes, taken modulo) and the
// bytes; the channel delivers them in reads of whatever length it likes. Each read's whole
// records must be handled in order, each time report and reset answered by exactly one reply,
// a torn tail dropped with its line, and the pair left as the last record set it.
#include <string.h>

#include <algorithm>
#include <vector>

#include <utils/Mutex.h>

#include "FuzzSession.h"

using Pelnora::AVSyncMsg;
using Pelnora::AVSyncParam;
using Pelnora::VTAVSync;

namespace {

constexpr size_t kMaxWrite = 4096;  // the thread reads up to this much at a time

// The records that the reads seen so far must have handled, from the bytes that were sent.
struct Model {
    std::vector<uint8_t> sent;  // everything written, in order
    size_t readUpTo = 0;        // bytes accounted for by reads
    size_t readsSeen = 0;
    std::vector<int32_t> types;  // types of the whole records of those reads
    size_t partial = 0;          // reads with a torn tail
    int replies = 0;             // time reports and resets among them
    bool dlKnown = false;        // whether a time report or reset set dlTimeUs
    int64_t dlTimeUs = 0;

    void account(const std::vector<int>& lengths) {
        for (; readsSeen < lengths.size(); readsSeen++) {
            const int len = lengths[readsSeen];
            FUZZ_CHECK(len > 0 && readUpTo + static_cast<size_t>(len) <= sent.size(),
                       "read of %d bytes with %zu unread", len, sent.size() - readUpTo);
            const uint8_t* read = sent.data() + readUpTo;
            for (int off = 0; off + static_cast<int>(sizeof(AVSyncMsg)) <= len;
                 off += sizeof(AVSyncMsg)) {
                AVSyncMsg msg;
                memcpy(&msg, read + off, sizeof(msg));
                types.push_back(msg.type);
                if (msg.type == Pelnora::AV_MSG_DL_TIME) {
                    dlKnown = true;
                    dlTimeUs = Pelnora::decodeDLTimeUs(msg.integer, msg.fraction);
                    replies++;
                } else if (msg.type == Pelnora::AV_MSG_RESET) {
                    dlKnown = true;
                    dlTimeUs = 0;
                    replies++;
                }
            }
            partial += len % sizeof(AVSyncMsg) != 0;
            readUpTo += static_cast<size_t>(len);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    avsync_fuzz::FuzzSession& session = avsync_fuzz::FuzzSession::get();
    session.resetTally();
    const int writes = session.modem().writeAttempts();
    AVSyncParam before;
    {
        android::Mutex::Autolock lock(Pelnora::g_lockAVsync);
        before = VTAVSync::mAV;
    }

    Model model;
    for (size_t at = 0; at + 2 < size;) {
        size_t len = (static_cast<size_t>(data[at]) | static_cast<size_t>(data[at + 1]) << 8);
        len = len % kMaxWrite + 1;
        at += 2;
        len = std::min(len, size - at);
        model.sent.insert(model.sent.end(), data + at, data + at + len);
        session.modem().send(data + at, len);
        at += len;
        // Every byte read before the next write: the reads of this write are its own.
        avsync_fuzz::LogTally t = session.waitFor(
                [&](const avsync_fuzz::LogTally& t) {
                    int read = 0;
                    for (int n : t.readLengths) read += n;
                    return static_cast<size_t>(read) >= model.sent.size();
                },
                "read of the bytes sent");
        model.account(t.readLengths);
        FUZZ_CHECK(model.readUpTo == model.sent.size(), "%zu bytes read of %zu sent",
                   model.readUpTo, model.sent.size());
    }

    // Each handling logs its record's type under the lock: once all are logged, taking the
    // lock waits for the last one to finish.
    avsync_fuzz::LogTally t = session.waitFor(
            [&](const avsync_fuzz::LogTally& t) {
                return t.handled.size() >= model.types.size() && t.partialLines >= model.partial;
            },
            "handling of every record");
    AVSyncParam after;
    {
        android::Mutex::Autolock lock(Pelnora::g_lockAVsync);
        after = VTAVSync::mAV;
    }
    FUZZ_CHECK(t.handled == model.types, "%zu records handled, %zu expected", t.handled.size(),
               model.types.size());
    FUZZ_CHECK(t.partialLines == model.partial, "%zu torn records logged, %zu expected",
               t.partialLines, model.partial);
    FUZZ_CHECK(t.unexpectedErrors == 0, "error lines from the library");

    AVSyncMsg last{};
    for (int i = 0; i < model.replies; i++) {
        last = avsync_fuzz::expectReply();
        FUZZ_CHECK(last.type == Pelnora::AV_MSG_INIT, "reply of type %d", last.type);
    }
    const int replies = session.modem().writeAttempts() - writes;
    FUZZ_CHECK(replies == model.replies, "%d replies for %d reports", replies, model.replies);
    if (model.replies > 0) {
        AVSyncMsg stored = Pelnora::encodeLocalTime(after.localTimeNs);
        FUZZ_CHECK(last.integer == stored.integer && last.fraction == stored.fraction,
                   "last reply does not carry the stored time");
    } else {
        FUZZ_CHECK(after.localTimeNs == before.localTimeNs, "pair moved with no reply");
    }
    const int64_t expectedDl = model.dlKnown ? model.dlTimeUs : before.dlTimeUs;
    FUZZ_CHECK(after.dlTimeUs == expectedDl, "stored %lld, expected %lld",
               (long long)after.dlTimeUs, (long long)expectedDl);
    return 0;
}
