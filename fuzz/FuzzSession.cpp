#include "FuzzSession.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <android/log.h>

namespace avsync_fuzz {

namespace {

bool startsWith(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

FuzzSession* gSession;  // set before the logger is installed; the logger runs during get()

}  // namespace

void fail(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    fputc('\n', stderr);
    abort();
}

FuzzSession& FuzzSession::get() {
    static auto* session = new FuzzSession();  // lives until the process is gone
    return *session;
}

// Faults on: every write of the library passes the modem's counter.
FuzzSession::FuzzSession()
    : mModem(avsync_emulator::EmulatedModem::Options::ordinary().withFaults()) {
    gSession = this;
    __android_log_set_logger(&FuzzSession::logger);
    mSync = new Pelnora::VTAVSync();
    Pelnora::AVSyncMsg first = expectReply();
    FUZZ_CHECK(first.type == Pelnora::AV_MSG_INIT, "first record has type %d", first.type);
}

void FuzzSession::logger(const struct __android_logger_data* data, const char* message) {
    FuzzSession& self = *gSession;
    {
        std::lock_guard<std::mutex> guard(self.mLock);
        LogTally& t = self.mTally;
        if (data->priority >= ANDROID_LOG_ERROR) {
            if (startsWith(message, "[AVSYNC] partial record dropped")) {
                t.partialLines++;
            } else if (!startsWith(message, "g_fd_avsync =")) {
                t.unexpectedErrors++;
                fprintf(stderr, "library error line: %s\n", message);
            }
        } else if (startsWith(message, "[AVSYNC] read avsync data: len=")) {
            t.readLengths.push_back(atoi(message + strlen("[AVSYNC] read avsync data: len=")));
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

Pelnora::AVSyncMsg expectReply() {
    auto reply = gSession->modem().nextRecord(
            std::chrono::duration_cast<std::chrono::milliseconds>(kHang));
    if (!reply) fail("no reply from the library within %lld s", (long long)kHang.count());
    return *reply;
}

}  // namespace avsync_fuzz
