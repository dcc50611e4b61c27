// SPDX-License-Identifier: Apache-2.0
#include "HostEcho.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "LibraryLog.h"
#include "ModemContract.h"

namespace avsync_emulator {

namespace {

// Opens a channel node and runs one thread that collects whole records and writes each one back,
// with optional hooks around the reply; the rest finds the library's downlink thread and its
// priority. The constructor returns only once the thread has its id and nice value, or it throws.
// The destructor wakes the thread through a pipe, joins it, then closes the descriptors. Times
// come from the monotonic clock.
int64_t monotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

HostEcho::HostEcho(const char* node, Hooks hooks, std::optional<int> nice)
    : mHooks(std::move(hooks)) {
    mFd = open(node, O_RDWR | O_CLOEXEC);
    if (mFd < 0) throw std::runtime_error(std::string("open ") + node + ": " + strerror(errno));
    if (pipe2(mStop, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::promise<int> started;  // 0, or the error of setting the priority
    std::future<int> result = started.get_future();
    mThread = std::thread([this, nice, &started] {
        int err = 0;
        // The id is stored before the promise is set, so threadId() holds once the constructor
        // returns. On Linux the priority below applies to this one thread, not the process.
        mTid = static_cast<pid_t>(syscall(SYS_gettid));
        if (nice && setpriority(PRIO_PROCESS, static_cast<id_t>(mTid), *nice) != 0) err = errno;
        started.set_value(err);
        if (err == 0) run();
    });
    if (const int err = result.get(); err != 0) {
        // The destructor does not run after a throw from here, so the thread is joined and the
        // descriptors are closed by hand.
        mThread.join();
        close(mStop[0]);
        close(mStop[1]);
        close(mFd);
        throw std::runtime_error(std::string("echo priority: ") + strerror(err));
    }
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
    size_t got = 0;
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) return;  // the modem's end is gone
        // Only the missing part is asked for: after 5 of 12 bytes the next read takes at most 7,
        // so it cannot reach into the following record.
        const ssize_t n = read(mFd, record + got, sizeof(record) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        got += static_cast<size_t>(n);
        if (got < sizeof(record)) continue;  // the rest of a torn record comes next
        got = 0;
        if (mHooks.beforeReply) mHooks.beforeReply(record, monotonicNs());
        (void)writeAll(mFd, record, sizeof(record));  // a refused reply is dropped
        if (mHooks.afterReply) mHooks.afterReply(record);
    }
}

HostEcho::Hooks loggingLikeTheLibrary(
        const char* tag,
        std::function<void(const uint8_t* record, int64_t readNs, int64_t replyNs)> onReplyClock) {
    struct Reply {
        int64_t sentNs = 0;
        Pelnora::AVSyncMsg msg{};
    };
    auto reply = std::make_shared<Reply>();  // both hooks run on the echo thread
    HostEcho::Hooks hooks;
    hooks.beforeReply = [tag, reply, onReplyClock](const uint8_t* record, int64_t readNs) {
        logReportRead(tag, record, static_cast<int>(kRecordSize));
        // The clock is read after the log lines, so their cost falls between readNs and replyNs.
        // The encoded reply is only logged; the echo still sends the record it read.
        reply->sentNs = monotonicNs();
        reply->msg = Pelnora::encodeLocalTime(reply->sentNs);
        if (onReplyClock) onReplyClock(record, readNs, reply->sentNs);
    };
    hooks.afterReply = [tag, reply](const uint8_t*) {
        logReplySent(tag, reply->sentNs, reply->msg);
    };
    return hooks;
}

pid_t downlinkThreadId() {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    pid_t found = -1;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        // A thread that ends during the walk leaves the name empty and is passed over.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "downlink_thread") found = atoi(entry->d_name);
    }
    closedir(dir);
    return found;
}

int downlinkThreadNice() {
    const pid_t tid = downlinkThreadId();
    if (tid < 0) throw std::runtime_error("no downlink_thread runs");
    // -1 is also a valid nice value, so only errno, cleared here, tells it from a failure.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (nice == -1 && errno != 0) {
        throw std::runtime_error(std::string("downlink_thread priority: ") + strerror(errno));
    }
    return nice;
}

}  // namespace avsync_emulator
