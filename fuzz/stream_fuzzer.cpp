// SPDX-License-Identifier: Apache-2.0
// Arbitrary byte streams from the emulated modem into the running downlink thread. The input is
// a series of writes, each a 2-byte little-endian word and the bytes: the word's low 12 bits are
// the length less one, its top 4 bits what the modem does meanwhile (see opOf). The channel
// delivers the bytes in reads of whatever length it likes. Every record must be handled in order,
// one that a read ends inside once the reads after it complete it, each time report and reset
// answered by exactly one reply however its writes were interrupted or refused, a short read with
// nothing held dropped with its line, the pair left as the last record set it, and the thread back
// at its poll: it reads the next write, or after a hang-up it finds the channel down, gives up a
// pending reply and ends at once when the object is destroyed. One modem and object serve the
// inputs until a hang-up ends them, and the head of a record that an input leaves is completed by
// the next one; between two inputs the library logs nothing and leaves nothing on the wire.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <utility>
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
    explicit Model(std::vector<uint8_t> head) : held(std::move(head)) {}

    std::vector<uint8_t> sent;  // everything written, in order
    size_t readUpTo = 0;        // bytes accounted for by reads
    size_t readsSeen = 0;
    std::vector<uint8_t> held;   // the head of a record that the last read ended inside
    std::vector<int32_t> types;  // types of the records those reads completed
    size_t partial = 0;          // short reads with nothing held
    int replies = 0;             // time reports and resets among them
    bool dlKnown = false;        // whether a time report or reset set dlTimeUs
    int64_t dlTimeUs = 0;

    void account(const std::vector<int>& lengths) {
        for (; readsSeen < lengths.size(); readsSeen++) {
            const int len = lengths[readsSeen];
            FUZZ_CHECK(len > 0 && readUpTo + static_cast<size_t>(len) <= sent.size(),
                       "read of %d bytes with %zu unread", len, sent.size() - readUpTo);
            const uint8_t* read = sent.data() + readUpTo;
            readUpTo += static_cast<size_t>(len);
            if (held.empty() && static_cast<size_t>(len) < sizeof(AVSyncMsg)) {
                partial++;
                continue;
            }
            std::vector<uint8_t> bytes = held;
            bytes.insert(bytes.end(), read, read + len);
            size_t off = 0;
            for (; off + sizeof(AVSyncMsg) <= bytes.size(); off += sizeof(AVSyncMsg)) {
                handle(bytes.data() + off);
            }
            held.assign(bytes.begin() + off, bytes.end());
        }
    }

  private:
    void handle(const uint8_t* record) {
        AVSyncMsg msg;
        memcpy(&msg, record, sizeof(msg));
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
};

// The head of a record that the inputs so far left in the library, on its channel: a hang-up
// takes it along with the channel.
std::vector<uint8_t> gHeld;

// What the modem does to the writes of the replies to one write's records.
enum class Op {
    kPlain,
    kInterrupt,  // the first two writes of a reply are interrupted (EINTR)
    kFull,       // the first two are refused as the channel is full (EAGAIN)
    // The slow ones, each taking a second or more: at most one an input.
    kRefuse,              // the first write fails (EIO): retried after a second's pause
    kHangUp,              // the modem hangs up after the write's records are answered
    kHangUpWhileRefused,  // every write fails (EIO), and the modem hangs up during the retries
};

// The top 4 bits of a write's length word; the seeds' lengths are all below 4096 (plain). A slow
// op takes two more bits of the word, so that most inputs run fast.
Op opOf(size_t word) {
    switch (word >> 12) {
        case 8:
            return Op::kInterrupt;
        case 9:
            return Op::kFull;
        case 15:
            switch ((word >> 10) & 3) {
                case 0:
                    return Op::kRefuse;
                case 1:
                    return Op::kHangUp;
                case 2:
                    return Op::kHangUpWhileRefused;
                default:
                    return Op::kPlain;
            }
        default:
            return Op::kPlain;
    }
}

bool slow(Op op) {
    return op == Op::kRefuse || op == Op::kHangUp || op == Op::kHangUpWhileRefused;
}

AVSyncParam pair() {
    android::Mutex::Autolock lock(Pelnora::g_lockAVsync);
    return VTAVSync::mAV;
}

// Every byte read before the next write: the reads of this write are its own.
void expectRead(avsync_fuzz::FuzzSession& session, Model& model) {
    avsync_fuzz::LogTally t = session.waitFor(
            [&](const avsync_fuzz::LogTally& t) {
                int read = 0;
                for (int n : t.readLengths) read += n;
                return static_cast<size_t>(read) >= model.sent.size();
            },
            "read of the bytes sent");
    model.account(t.readLengths);
    FUZZ_CHECK(model.readUpTo == model.sent.size(), "%zu bytes read of %zu sent", model.readUpTo,
               model.sent.size());
}

// Each handling logs its record's type under the lock, and each reply its summary line.
avsync_fuzz::LogTally expectHandled(avsync_fuzz::FuzzSession& session, const Model& model) {
    return session.waitFor(
            [&](const avsync_fuzz::LogTally& t) {
                return t.handled.size() >= model.types.size() && t.partialLines >= model.partial &&
                       t.reports >= static_cast<size_t>(model.replies);
            },
            "handling of every record");
}

// The modem hangs up, with or without a reply being retried: the thread finds the channel down,
// and the object ends at once; a new modem and object take over.
void hangUp(avsync_fuzz::FuzzSession& session, const Model& model, bool replyPending) {
    session.modem().hangUp();
    gHeld.clear();
    avsync_fuzz::LogTally t = session.waitFor(
            [&](const avsync_fuzz::LogTally& t) {
                return t.downLines > 0 && t.droppedReplies >= (replyPending ? 1u : 0u);
            },
            "dead channel seen after a hang-up");
    FUZZ_CHECK(t.droppedReplies == (replyPending ? 1u : 0u), "%zu replies dropped",
               t.droppedReplies);
    FUZZ_CHECK(t.handled.size() <= model.types.size() &&
                       std::equal(t.handled.begin(), t.handled.end(), model.types.begin()),
               "records handled out of order before the hang-up");
    FUZZ_CHECK(t.unexpectedErrors == 0, "error lines from the library");
    session.restart();
}

// The slow ops take a second each, the library's own pause after a refused write and after it
// finds the channel down, and a hang-up a new modem and object as well. They run while the inputs
// that ran them have taken at most an eighth of the time since the first input, and are plain
// writes beyond that, so that they never dominate the run. An input run alone (a crash
// reproduced) always runs its slow op.
class SlowBudget {
    using Clock = std::chrono::steady_clock;

  public:
    bool allows() const { return kShare * mSpent <= Clock::now() - mStart; }
    void spend(Clock::duration taken) { mSpent += taken; }

  private:
    static constexpr int kShare = 8;
    const Clock::time_point mStart = Clock::now();
    Clock::duration mSpent{};
};

// One input on the running session; true when it ran a slow op.
bool runInput(avsync_fuzz::FuzzSession& session, const uint8_t* data, size_t size,
              bool slowAllowed) {
    const int writes = session.modem().writeAttempts();
    const AVSyncParam before = pair();

    Model model(gHeld);
    int faulted = 0;        // writes that failed on purpose and were retried
    size_t refused = 0;     // lines those log at most: a signal may turn one into EINTR
    bool slowDone = false;  // the one slow op of an input
    for (size_t at = 0; at + 2 < size;) {
        const size_t word = static_cast<size_t>(data[at]) | static_cast<size_t>(data[at + 1]) << 8;
        Op op = opOf(word);
        if (slow(op) && (slowDone || !slowAllowed)) op = Op::kPlain;
        slowDone = slowDone || slow(op);
        at += 2;
        const size_t len = std::min(word % kMaxWrite + 1, size - at);
        const int repliesBefore = model.replies;
        switch (op) {
            case Op::kInterrupt:
                session.modem().failNextWrites(EINTR, 2);
                break;
            case Op::kFull:
                session.modem().failNextWrites(EAGAIN, 2);
                break;
            case Op::kRefuse:
                session.modem().failNextWrites(EIO, 1);
                break;
            case Op::kHangUpWhileRefused:
                session.modem().failWrites(EIO);
                break;
            default:
                break;
        }
        model.sent.insert(model.sent.end(), data + at, data + at + len);
        session.modem().send(data + at, len);
        at += len;
        expectRead(session, model);

        if (op == Op::kHangUpWhileRefused) {
            const size_t lines = session.tally().refusedLines;
            const bool pending = model.replies > repliesBefore;
            if (pending) {
                session.waitFor(
                        [&](const avsync_fuzz::LogTally& t) { return t.refusedLines > lines; },
                        "a refused reply");
            }
            hangUp(session, model, pending);
            return true;
        }
        expectHandled(session, model);
        session.modem().acceptWrites();  // the faults were for this write's replies alone
        if (model.replies > repliesBefore && op != Op::kPlain && op != Op::kHangUp) {
            const int count = op == Op::kRefuse ? 1 : 2;
            faulted += count;
            refused += op == Op::kInterrupt ? 0 : 2 * static_cast<size_t>(count);
        }
        if (op == Op::kHangUp) {
            hangUp(session, model, false);
            return true;
        }
    }

    avsync_fuzz::LogTally t = expectHandled(session, model);
    const AVSyncParam after = pair();
    FUZZ_CHECK(t.handled == model.types, "%zu records handled, %zu expected", t.handled.size(),
               model.types.size());
    FUZZ_CHECK(t.partialLines == model.partial, "%zu torn records logged, %zu expected",
               t.partialLines, model.partial);
    gHeld = model.held;
    FUZZ_CHECK(t.refusedLines <= refused && (t.refusedLines & 1) == 0,
               "%zu lines of refused writes, at most %zu expected", t.refusedLines, refused);
    FUZZ_CHECK(t.unexpectedErrors == 0 && t.droppedReplies == 0 && t.downLines == 0,
               "error lines from the library");

    AVSyncMsg last{};
    for (int i = 0; i < model.replies; i++) {
        last = avsync_fuzz::expectReply();
        FUZZ_CHECK(last.type == Pelnora::AV_MSG_INIT, "reply of type %d", last.type);
    }
    const int attempts = session.modem().writeAttempts() - writes;
    // libFuzzer's timer signal may interrupt a write too: one attempt more, never a reply more.
    FUZZ_CHECK(attempts >= model.replies + faulted, "%d writes for %d reports and %d faults",
               attempts, model.replies, faulted);
    FUZZ_CHECK(t.reports == static_cast<size_t>(model.replies), "%zu replies for %d reports",
               t.reports, model.replies);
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
    return slowDone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SlowBudget budget;
    avsync_fuzz::FuzzSession& session = avsync_fuzz::FuzzSession::get();
    session.beginInput();
    const auto start = std::chrono::steady_clock::now();
    if (runInput(session, data, size, budget.allows())) {
        budget.spend(std::chrono::steady_clock::now() - start);
    }
    session.endInput();
    return 0;
}
