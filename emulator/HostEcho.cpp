#include "HostEcho.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "ModemContract.h"

namespace avsync_emulator {

HostEcho::HostEcho(const char* node, std::function<void(const uint8_t*)> beforeReply)
    : mBeforeReply(std::move(beforeReply)) {
    mFd = open(node, O_RDWR);
    if (mFd < 0) throw std::runtime_error(std::string("open ") + node + ": " + strerror(errno));
    if (pipe2(mStop, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    mThread = std::thread([this] { run(); });
}

HostEcho::~HostEcho() {
    char stop = 0;
    (void)!write(mStop[1], &stop, 1);
    mThread.join();
    close(mStop[0]);
    close(mStop[1]);
    close(mFd);
}

void HostEcho::run() {
    struct pollfd fds[2] = {{mFd, POLLIN, 0}, {mStop[0], POLLIN, 0}};
    uint8_t record[kRecordSize];
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) return;  // the modem's end is gone
        if (read(mFd, record, sizeof(record)) != static_cast<ssize_t>(sizeof(record))) return;
        if (mBeforeReply) mBeforeReply(record);
        if (write(mFd, record, sizeof(record)) != static_cast<ssize_t>(sizeof(record))) return;
    }
}

}  // namespace avsync_emulator
