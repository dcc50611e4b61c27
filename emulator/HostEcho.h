/*
 * The floor of a record round trip over an emulated channel: the host side reduced to a thread
 * that polls the node, reads one 12-byte record and writes it straight back. The modem side sends
 * on the node's other end and waits for the echo.
 */
#pragma once

#include <stdint.h>

#include <functional>
#include <thread>

namespace avsync_emulator {

class HostEcho {
  public:
    // |node| is a channel node of the emulated modem. |beforeReply|, when set, runs on the echo
    // thread between the read and the write (for example to log as the library does).
    explicit HostEcho(const char* node, std::function<void(const uint8_t*)> beforeReply = {});
    ~HostEcho();
    HostEcho(const HostEcho&) = delete;
    HostEcho& operator=(const HostEcho&) = delete;

  private:
    void run();

    int mFd = -1;
    int mStop[2] = {-1, -1};  // a pipe that wakes the poll when the echo stops
    std::function<void(const uint8_t*)> mBeforeReply;
    std::thread mThread;
};

}  // namespace avsync_emulator
