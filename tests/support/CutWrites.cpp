// SPDX-License-Identifier: Apache-2.0
#include "CutWrites.h"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <atomic>

namespace avsync_test {

namespace {

// Replaces write() for the whole binary with a small state machine: kCut shortens one write on the
// armed descriptor, kFailRest fails the write after it, and kNone passes each write on.
enum Stage { kNone, kCut, kFailRest };

std::atomic<int> gFd{-1};
std::atomic<int> gStage{kNone};
// Set before gStage arms them, and read only by the one thread that writes on gFd.
size_t gFirstBytes = 0;
int gRestErr = 0;
std::function<void()> gAfterCut;

using WriteFn = ssize_t (*)(int, const void*, size_t);

WriteFn nextWrite() {
    static const WriteFn next = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
    return next;
}

}  // namespace

void cutNextWrite(int fd, size_t firstBytes, int restErr, std::function<void()> afterCut) {
    // Disarmed first and armed last, so that a write on gFd never acts on half-changed settings.
    gStage = kNone;
    gFirstBytes = firstBytes;
    gRestErr = restErr;
    gAfterCut = std::move(afterCut);
    gFd = fd;
    gStage = kCut;
}

bool cutDone() {
    return gStage == kNone && gFd != -1;
}

}  // namespace avsync_test

extern "C" ssize_t write(int fd, const void* bytes, size_t len) {
    using namespace avsync_test;
    if (fd == gFd.load()) {
        const int stage = gStage.load();
        // With |firstBytes| 4, a write of 12 returns 4, while one of 4 passes whole and leaves the
        // cut armed.
        if (stage == kCut && len > gFirstBytes) {
            const ssize_t written = nextWrite()(fd, bytes, gFirstBytes);
            if (gAfterCut) gAfterCut();
            gStage = gRestErr != 0 ? kFailRest : kNone;
            return written;
        }
        if (stage == kFailRest) {
            gStage = kNone;
            errno = gRestErr;
            return -1;
        }
    }
    return nextWrite()(fd, bytes, len);
}
