#define LOG_TAG "AVSync "

#include "VTAVSync.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cutils/properties.h>
#include <log/log.h>
#include <utils/Timers.h>

// Logs the failed check with its place, then ends the process through the platform's assert.
#define AVSYNC_ASSERT(cond, fmt, ...)                                                \
    do {                                                                             \
        if (!(cond)) {                                                               \
            ALOGE("@@@ ASSERT @@@: (%s:%d)" fmt, __FILE__, __LINE__, ##__VA_ARGS__); \
            fflush(stdout);                                                          \
            __android_log_assert(nullptr, nullptr, "ASSERT!!!!");                    \
        }                                                                            \
    } while (0)

namespace Pelnora {

int g_fd_avsync;
char g_fd_name[64];
int g_thin_md_mode;
struct pollfd g_poll_fds[2];
int g_poll_cnt;
pthread_t g_pthreadDownlink;
std::atomic<bool> g_bAVSyncDownlinkThreadRunning;
android::Mutex g_lockAVsync;

AVSyncParam VTAVSync::mAV;

namespace {

constexpr char kModeProperty[] = "ro.vendor.vt.qel_thin_md_support_mode";
constexpr char kThinModemDevice[] = "/dev/wwanD0IMSDC";
constexpr char kModemDevice[] = "/dev/ymdl_imsdc";
constexpr char kThinModemState[] =
        "/sys/devices/platform/soc/112f8000.pcie/pci0001:00/0001:00:00.0/0001:01:00.0/fsm_state";
constexpr char kThinModemReady[] = "state=6";
constexpr unsigned long kModemStateQuery = _IOR('C', 1, int32_t);  // 0x80044301
constexpr int32_t kModemStateReady = 2;
constexpr useconds_t kOpenRetryUs = 500 * 1000;

// Sleeps between attempts of a wait that never gives up.
void pauseOneSecond() {
    sleep(1);
}

// Descriptor 0 means "no device" everywhere in the library, so the channel must never live
// there, even when the host runs with its standard input closed.
int keepOffDescriptorZero(int fd) {
    if (fd != 0) return fd;
    int moved = fcntl(fd, F_DUPFD, 1);
    if (moved < 0) {
        int err = errno;
        ALOGE("move fd 0 failed: errno=%d, %s", err, strerror(err));
        return fd;
    }
    close(fd);
    return moved;
}

}  // namespace

VTAVSync::VTAVSync() {
    char mode[100] = {};
    property_get(kModeProperty, mode, "0");
    g_thin_md_mode = atoi(mode);
    ALOGW("VTAVSync enter!!! thin_md_mode:%d", g_thin_md_mode);

    {
        android::Mutex::Autolock lock(g_lockAVsync);  // a query may already run on another thread
        resetParam();
    }

    initFD();
    openFD();
    checkFD();
    avInit();
}

VTAVSync::~VTAVSync() {
    ALOGW("~VTAVSync enter");
    closeFD();
}

void VTAVSync::initFD() {
    const char* path = g_thin_md_mode == 1 ? kThinModemDevice : kModemDevice;
    memcpy(g_fd_name, path, strlen(path) + 1);
    ALOGW("initFD done, g_fd_name: %s", g_fd_name);
}

int VTAVSync::openFD() {
    g_fd_avsync = open(g_fd_name, O_RDWR);
    for (int retry = 0; g_fd_avsync < 0; retry++) {
        int err = errno;
        ALOGE("open dev failed: retry=%d, g_fd_avsync=%d, errno=%d, %s", retry, g_fd_avsync, err,
              strerror(err));
        usleep(kOpenRetryUs);
        g_fd_avsync = open(g_fd_name, O_RDWR);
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
    for (;;) {
        ioctl(g_fd_avsync, kModemStateQuery, &state);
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

int VTAVSync::writeFD(int fd, void* buf, int size) {
    if (size < 0) {
        ALOGE("writeFD fail: fd=%d, invalid size=%d", fd, size);
        return -1;
    }
    int len = static_cast<int>(write(fd, buf, static_cast<size_t>(size)));
    int err = errno;
    if (len < 0) {
        ALOGE("writeFD fail: fd=%d, %d, %s", fd, err, strerror(err));
    } else if (len != size) {
        ALOGE("writeFD fail: len=%d, size=%d", len, size);
    }
    errno = err;  // callers report the write's own error
    return len;
}

int VTAVSync::closeFD() {
    AVSYNC_ASSERT(g_fd_avsync != 0, "fd_avsync is zero");
    int ret = close(g_fd_avsync);
    int err = errno;
    AVSYNC_ASSERT(ret == 0, "g_fd_avsync close failed, errno=%d(%s)", err, strerror(err));
    g_fd_avsync = 0;
    return 1;
}

namespace {

// One attempt of a local time report. The reference is stored before the write, so a reply
// that a query pairs with the modem's time always carries that very time.
int sendLocalTime(VTAVSync* sync, AVSyncMsg* msg) {
    const nsecs_t now = systemTime(SYSTEM_TIME_MONOTONIC);
    *msg = encodeLocalTime(now);
    VTAVSync::mAV.localTimeNs = now;
    return sync->writeFD(g_fd_avsync, msg, sizeof(*msg));
}

}  // namespace

void VTAVSync::avInit() {
    AVSyncMsg msg;
    int ret = sendLocalTime(this, &msg);
    for (int retry = 0; ret < 0; retry++) {
        int err = errno;
        ALOGE("write avInit failed: retry=%d, ret=%d, errno=%d, %s", retry, ret, err,
              strerror(err));
        pauseOneSecond();
        ret = sendLocalTime(this, &msg);
    }
    ALOGI("avInit, st %llx, int=%x, frac=%x", static_cast<unsigned long long>(mAV.localTimeNs),
          msg.integer, msg.fraction);
}

void VTAVSync::resetParam() {
    mAV.localTimeNs = 0;
    mAV.dlTimeUs = 0;
}

}  // namespace Pelnora
