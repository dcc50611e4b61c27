// SPDX-License-Identifier: Apache-2.0
/*
 * The floor of a record round trip over an emulated channel: the host side reduced to a thread
 * that polls the node, reads one 12-byte record and writes it straight back. The modem side sends
 * on the node's other end and waits for the echo.
 */
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <thread>

namespace avsync_emulator {

class HostEcho {
  public:
    struct Hooks {
        // Runs on the echo thread between the read and the reply, with the monotonic time in ns
        // at which the read returned (for example to log as the library does).
        std::function<void(const uint8_t* record, int64_t readNs)> beforeReply;
        // Runs on the echo thread once the reply is written.
        std::function<void(const uint8_t* record)> afterReply;
    };

    // |node| is a channel node of the emulated modem. With |nice|, the echo thread runs at that
    // priority (for example the downlink thread's), or the constructor throws. A reply that the
    // channel refuses is dropped; the echo goes on with the next record.
    HostEcho(const char* node, Hooks hooks = {}, std::optional<int> nice = std::nullopt);
    ~HostEcho();
    HostEcho(const HostEcho&) = delete;
    HostEcho& operator=(const HostEcho&) = delete;

    // The echo thread's id, for its scheduling.
    pid_t threadId() const { return mTid; }

  private:
    void run();

    int mFd = -1;
    int mStop[2] = {-1, -1};  // a pipe that wakes the poll when the echo stops
    Hooks mHooks;
    pid_t mTid = -1;
    std::thread mThread;
};

// Hooks that make the echo log as the library does for a downlink time report: three lines
// between the read and the clock reading of its reply, one after the reply. |onReplyClock|, when
// set, sees each record with the times at which the read returned and the reply's clock was read.
HostEcho::Hooks loggingLikeTheLibrary(
        const char* tag, std::function<void(const uint8_t* record, int64_t readNs, int64_t replyNs)>
                                 onReplyClock = {});

// The library's downlink thread in this process, found by the name it gives itself; -1 when none
// runs.
pid_t downlinkThreadId();
// Its nice value; throws when it does not run.
int downlinkThreadNice();

}  // namespace avsync_emulator
