// SPDX-License-Identifier: Apache-2.0
// The channel to the modem: the mode property, the device it names, the open, the wait for the
// modem to be ready, and the channel's plain write.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "AVSyncInternal.h"

namespace Pelnora {

namespace {

constexpr char kThinModemDevice[] = "/dev/wwanD0IMSDC";
constexpr char kModemDevice[] = "/dev/ymdl_imsdc";
constexpr char kThinModemState[] =
        "/sys/devices/platform/soc/112f8000.pcie/pci0001:00/0001:00:00.0/0001:01:00.0/fsm_state";
constexpr char kThinModemReady[] = "state=6";
constexpr unsigned long kModemStateQuery = _IOR('C', 1, int32_t);  // 0x80044301
// The state the ordinary modem's driver stores once the modem takes records: negative is an error,
// any other value is not ready yet.
constexpr int32_t kModemStateReady = 2;
// The pause between two opens of a channel that is not there yet: the node comes with the modem's
// driver, which may still be starting; an open costs little, and a closer retry only adds lines.
constexpr useconds_t kOpenRetryUs = 500 * 1000;

}  // namespace

// The mode property's value, read as atoi reads it (leading blanks, a sign, the digits up to the
// first other character, 0 without digits) but defined out of range: a value beyond an int
// saturates, so no overflow can come out as 1.
int parseMode(const char* text) {
    const long long value = strtoll(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

const char* deviceFor(int mode) {
    return mode == 1 ? kThinModemDevice : kModemDevice;
}

// Sleeps between attempts of a wait that never gives up.
void pauseOneSecond() {
    sleep(1);
}

namespace {

// Descriptor 0 means "no device" everywhere in the library, so the channel must never live
// there, even when the host runs with its standard input closed.
int keepOffDescriptorZero(int fd) {
    if (fd != 0) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    if (moved < 0) {
        int err = errno;
        ALOGE("move fd 0 failed: errno=%d, %s", err, strerror(err));
        return fd;
    }
    close(fd);
    return moved;
}

// One attempt to open the channel. The channel is the library's alone: a child that the host
// executes must not hold the modem's channel, so it is closed on exec from the open on.
int openChannel(const char* path) {
    const int fd = open(path, O_RDWR);
    if (fd >= 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        const int err = errno;
        ALOGE("set close-on-exec failed: fd=%d, errno=%d, %s", fd, err, strerror(err));
    }
    return fd;
}

}  // namespace

void VTAVSync::initFD() {
    const char* path = deviceFor(g_thin_md_mode);
    memcpy(g_fd_name, path, strlen(path) + 1);
    ALOGW("initFD done, g_fd_name: %s", g_fd_name);
}

int VTAVSync::openFD() {
    g_fd_avsync = openChannel(g_fd_name);
    for (int retry = 0; g_fd_avsync < 0; retry++) {
        int err = errno;
        ALOGE("open dev failed: retry=%d, g_fd_avsync=%d, errno=%d, %s", retry, g_fd_avsync, err,
              strerror(err));
        usleep(kOpenRetryUs);
        g_fd_avsync = openChannel(g_fd_name);
    }
    g_fd_avsync = keepOffDescriptorZero(g_fd_avsync);
    ALOGW("open %s done, fd=%d", g_fd_name, g_fd_avsync);
    return 1;
}

namespace {

// One look at the thin modem's state attribute; the attribute is not held between looks.
bool thinModemReady() {
    int fd = open(kThinModemState, O_RDONLY);
    if (fd < 0) return false;
    char state[64] = {};
    ssize_t len = read(fd, state, sizeof(state));
    close(fd);
    if (len < 1) {
        ALOGE("read boot status fail");
        return false;
    }
    return memcmp(state, kThinModemReady, strlen(kThinModemReady)) == 0;
}

}  // namespace

void VTAVSync::checkFD() {
    if (g_thin_md_mode == 1) {
        while (!thinModemReady()) pauseOneSecond();
        ALOGI("MD ready");
        return;
    }

    int32_t state = 0;  // a query that stores nothing leaves the last state
    int failure = 0;    // errno of the failing queries, 0 while they work
    for (;;) {
        if (ioctl(g_fd_avsync, kModemStateQuery, &state) < 0) {
            // Not ready either, and waited for; one line for as long as it fails the same way.
            const int err = errno;
            if (err != failure) {
                ALOGE("ymdl query md status failed: fd=%d, errno=%d, %s", g_fd_avsync, err,
                      strerror(err));
            }
            failure = err;
        } else {
            failure = 0;
        }
        if (state < 0) {
            int err = errno;
            ALOGE("ymdl query md status error: fd=%d, %d, %s", g_fd_avsync, err, strerror(err));
            return;
        }
        if (state == kModemStateReady) {
            ALOGI("YMDL status:MD ready");
            return;
        }
        pauseOneSecond();
    }
}

// The lines of a failed and of a short write, also written by the reply's own writes.
void logWriteFailure(int fd, int err) {
    ALOGE("writeFD fail: fd=%d, %d, %s", fd, err, strerror(err));
}

void logShortWrite(int len, int size) {
    ALOGE("writeFD fail: len=%d, size=%d", len, size);
}

int VTAVSync::writeFD(int fd, void* buf, int size) {
    if (size < 0) {
        ALOGE("writeFD fail: fd=%d, invalid size=%d", fd, size);
        return -1;
    }
    int len = static_cast<int>(write(fd, buf, static_cast<size_t>(size)));
    int err = errno;
    if (len < 0) {
        logWriteFailure(fd, err);
    } else if (len != size) {
        logShortWrite(len, size);
    }
    errno = err;  // callers report the write's own error
    return len;
}

}  // namespace Pelnora
