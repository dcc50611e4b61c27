// SPDX-License-Identifier: Apache-2.0
#include "FuzzSession.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <android/log.h>

namespace avsync_fuzz {

namespace {

// Runs one library object at a time against an emulated modem and tallies what the library logs.
// Log lines reach logger, which sorts them by prefix into mTally under mLock; beginInput checks
// that the tally and the channel are empty, and resetTally clears the counts. start and restart
// pair a fresh modem with a fresh VTAVSync, and start takes the first record off the channel. A
// broken expectation aborts through FUZZ_CHECK or fail.
bool startsWith(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

FuzzSession* gSession;  // set before the logger is installed; the logger runs during get()

}  // namespace

FuzzSession& FuzzSession::get() {
    static auto* session = new FuzzSession();  // lives until the process is gone
    return *session;
}

FuzzSession::FuzzSession() {
    gSession = this;
    __android_log_set_logger(&FuzzSession::logger);
    start();
}

void FuzzSession::start() {
    // Faults on: every write of the library passes the modem's counter.
    mModem = std::make_unique<avsync_emulator::EmulatedModem>(
            avsync_emulator::EmulatedModem::Options::ordinary().withFaults());
    // The constructor waits for a ready modem, so mModem must exist first.
    mSync = new Pelnora::VTAVSync();
    Pelnora::AVSyncMsg first = expectReply();
    FUZZ_CHECK(first.type == Pelnora::AV_MSG_INIT, "first record has type %d", first.type);
    resetTally();  // the constructor's lines, its report among them, are logged before it returns
}

// Expects the channel to be hung up already; on an idle one the join could outlast the 1500 ms
// limit.
void FuzzSession::restart() {
    const auto start = std::chrono::steady_clock::now();
    mSync.clear();  // a hung-up channel is not polled for 10 s: the join returns at once
    FUZZ_CHECK(std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500),
               "the destructor took %lld ms after a hang-up",
               (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count());
    // Drops the old modem before start builds the next, so that the two never exist together.
    mModem.reset();
    this->start();
}

// Runs on whichever thread logs, hence the lock; it goes through gSession because a plain function
// pointer carries no object.
void FuzzSession::logger(const struct __android_logger_data* data, const char* message) {
    FuzzSession& self = *gSession;
    {
        std::lock_guard<std::mutex> guard(self.mLock);
        LogTally& t = self.mTally;
        if (data->priority >= ANDROID_LOG_ERROR) {
            if (startsWith(message, "[AVSYNC] partial record dropped")) {
                t.partialLines++;
            } else if (startsWith(message, "writeFD fail: fd=") ||
                       startsWith(message, "write avInit failed: ")) {
                t.refusedLines++;
            } else if (startsWith(message, "[AVSYNC] reply dropped: ")) {
                t.droppedReplies++;
            } else if (startsWith(message, "[AVSYNC] channel down: ") ||
                       startsWith(message, "[AVSYNC] read avsync data: channel closed")) {
                t.downLines++;
            } else if (!startsWith(message, "g_fd_avsync =")) {
                // An error line with no known prefix is counted here and echoed; only the
                // g_fd_avsync line is passed over.
                t.unexpectedErrors++;
                fprintf(stderr, "library error line: %s\n", message);
            }
        } else if (startsWith(message, "[AVSYNC] read avsync data: len=")) {
            // atoi stops at the first non-digit after the prefix, so len=12 followed by other text
            // gives 12.
            t.readLengths.push_back(atoi(message + strlen("[AVSYNC] read avsync data: len=")));
        } else if (startsWith(message, "avInit, st ")) {
            t.reports++;
        } else if (startsWith(message, "HandleDLAVSync enter, msg type=")) {
            t.handled.push_back(atoi(message + strlen("HandleDLAVSync enter, msg type=")));
        }
    }
    self.mChanged.notify_all();
}

LogTally FuzzSession::tally() {
    std::lock_guard<std::mutex> guard(mLock);
    return mTally;
}

void FuzzSession::resetTally() {
    std::lock_guard<std::mutex> guard(mLock);
    mTally = LogTally{};
}

// Needs the tally reset after the last counted line and every reply already read, or the process
// aborts.
void FuzzSession::beginInput() {
    const LogTally t = tally();
    FUZZ_CHECK(t.readLengths.empty() && t.handled.empty() && t.reports == 0 &&
                       t.partialLines == 0 && t.refusedLines == 0 && t.droppedReplies == 0 &&
                       t.downLines == 0 && t.unexpectedErrors == 0,
               "the library worked between inputs: %zu reads, %zu records, %zu replies",
               t.readLengths.size(), t.handled.size(), t.reports);
    FUZZ_CHECK(mModem->quietFor(std::chrono::milliseconds(0)),
               "bytes from the library left unread by the last input");
}

Pelnora::AVSyncMsg expectReply() {
    // Uses gSession, not get(): the first call comes from inside get()'s static initialisation,
    // which must not be re-entered.
    auto reply = gSession->modem().nextRecord(
            std::chrono::duration_cast<std::chrono::milliseconds>(kHang));
    if (!reply) fail("no reply from the library within %lld s", (long long)kHang.count());
    return *reply;
}

}  // namespace avsync_fuzz
