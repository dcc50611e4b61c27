// SPDX-License-Identifier: Apache-2.0
#include "EmulatedModem.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <future>
#include <stdexcept>

#include <cutils/properties.h>
#include <umockdev.h>

#include "ModemContract.h"

namespace avsync_emulator {

namespace {

// The only ioctl request onIoctl answers; it declines every other one by returning FALSE.
constexpr unsigned long kStateQuery = 0x80044301;

// Always throws. The GLib error's text is copied into the message before the error is freed, and a
// null |err| adds nothing to |what|.
[[noreturn]] void fail(const std::string& what, GError* err) {
    std::string message = what + (err ? std::string(": ") + err->message : std::string());
    if (err) g_error_free(err);
    throw std::runtime_error(message);
}

// A umockdev device description for |node|. For "/dev/x" it gives the path
// /devices/virtual/modem/x and the node name x. The thin node gets the device number 190:2, any
// other node 190:1.
std::string nodeRecord(const char* node) {
    const char* name = node + strlen("/dev/");
    return std::string("P: /devices/virtual/modem/") + name + "\nN: " + name +
           "\nE: SUBSYSTEM=modem\nA: dev=190:" + (strcmp(node, kThinNode) == 0 ? "2" : "1") + "\n";
}

}  // namespace

// The struct's memory as it lies, in host byte order: the same bytes that sendRecord writes for
// these three values.
std::vector<uint8_t> recordBytes(int32_t type, uint32_t integer, uint32_t fraction) {
    Pelnora::AVSyncMsg msg{type, integer, fraction};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&msg);
    return std::vector<uint8_t>(bytes, bytes + sizeof(msg));
}

EmulatedModem::EmulatedModem(Options options) : mOptions(options) {
    const char* preload = getenv("LD_PRELOAD");
    // umockdev redirects /dev and /sys through its preloaded library. Without it the testbed's
    // nodes would not be seen under their paths, so construction stops before anything is created.
    if (preload == nullptr || strstr(preload, "umockdev-preload") == nullptr) {
        throw std::runtime_error("the emulated modem needs umockdev-wrapper");
    }
    mTestbed = umockdev_testbed_new();
    mContext = g_main_context_new();
    mLoop = g_main_loop_new(mContext, FALSE);
    // The loop must have its thread before addChannel below, because attachHandler waits for a
    // callback that runs there.
    mLoopThread = std::thread([this] {
        g_main_context_push_thread_default(mContext);
        g_main_loop_run(mLoop);
        g_main_context_pop_thread_default(mContext);
    });

    if (options.setProperty) {
        property_set(kModeProperty, options.mode == ModemMode::kThin ? "1" : "0");
    }
    // The states are set before the channel appears, so that the first query from whoever opens
    // the node already gets the chosen answer.
    mModemState = options.ready ? kModemReady : 0;
    if (options.mode == ModemMode::kThin) setThinState(options.ready ? "state=6\n" : "state=4\n");
    if (options.channel) addChannel();
}

EmulatedModem::~EmulatedModem() {
    releaseWrites();  // a held write would keep the loop from ending
    g_main_loop_quit(mLoop);
    // After the join no callback can run, so none sees a handler released below or a modem that is
    // half destroyed.
    mLoopThread.join();
    for (UMockdevIoctlBase* handler : mHandlers) g_object_unref(handler);
    g_object_unref(mTestbed);
    g_main_loop_unref(mLoop);
    g_main_context_unref(mContext);
}

const char* EmulatedModem::node() const {
    return mOptions.mode == ModemMode::kThin ? kThinNode : kOrdinaryNode;
}

void EmulatedModem::addChannel() {
    addNode(node());
    mChannelAdded = true;
}

// Adds a node and, where one is needed, its handler. |likeChannel| makes a further node of an
// ordinary modem answer state queries as the channel does; in thin mode it changes nothing.
void EmulatedModem::addNode(const char* node, bool likeChannel) {
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(mTestbed, nodeRecord(node).c_str(), &err)) {
        fail(std::string("add ") + node, err);
    }
    // The ordinary modem answers its state query on the channel; writes of either mode go
    // through the handler only when a test wants to fault them.
    if (strcmp(node, kOrdinaryNode) == 0 || mOptions.faults ||
        (likeChannel && mOptions.mode == ModemMode::kOrdinary)) {
        attachHandler(node);
    }
}

void EmulatedModem::attachHandler(const char* node) {
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), this);
    // Without the faults option reads and writes never reach onWrite and onRead, so holding,
    // failing or shortening them has no effect.
    if (mOptions.faults) {
        g_signal_connect(handler, "handle-write", G_CALLBACK(onWrite), this);
        g_signal_connect(handler, "handle-read", G_CALLBACK(onRead), this);
    }
    // The handler's signals are dispatched on the context that is the thread default where it
    // is attached: attach it on the loop's own thread.
    struct Attach {
        EmulatedModem* modem;
        const char* node;
        UMockdevIoctlBase* handler;
        GError* err = nullptr;
        gboolean attached = FALSE;
        std::promise<void> done;
    } attach{this, node, handler, nullptr, FALSE, {}};
    // |attach| lives on this stack, and the wait below keeps it alive until the callback has
    // finished with it. While a write is held, the loop's thread is blocked in onWrite, so the
    // wait lasts until another thread releases the writes.
    g_main_context_invoke(
            mContext,
            [](gpointer data) -> gboolean {
                auto* a = static_cast<Attach*>(data);
                a->attached = umockdev_testbed_attach_ioctl(a->modem->mTestbed, a->node, a->handler,
                                                            &a->err);
                a->done.set_value();
                return G_SOURCE_REMOVE;
            },
            &attach);
    attach.done.get_future().wait();
    if (!attach.attached) fail(std::string("attach ioctl to ") + node, attach.err);
    mHandlers.push_back(handler);
}

int EmulatedModem::fd() const {
    return fdOf(node());
}

// The modem's end of the node's PTY. It stays the testbed's: callers use it but do not close it.
int EmulatedModem::fdOf(const char* node) const {
    return umockdev_testbed_get_dev_fd(mTestbed, node);
}

// Runs on the loop's thread. TRUE means the request was completed here, FALSE that it was left
// alone. A set error wins over silence, and silence wins over the state.
int EmulatedModem::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    auto* modem = static_cast<EmulatedModem*>(self);
    if (umockdev_ioctl_client_get_request(client) != kStateQuery) return FALSE;
    {
        // Noted before the outcome is chosen, so failed and silent queries count as well. The lock
        // is for the tests' threads, which read the list meanwhile.
        std::lock_guard<std::mutex> guard(modem->mQueriesLock);
        modem->mStateQueryTimes.push_back(std::chrono::steady_clock::now());
    }
    if (int err = modem->mStateError) {
        umockdev_ioctl_client_complete(client, -1, err);
        return TRUE;
    }
    if (!modem->mStateSilent) {
        GError* err = nullptr;
        // The argument is a pointer in the client's memory: resolve fetches the int32 behind it
        // and update writes the state back there. A pointer that can't be resolved gives the
        // client EFAULT.
        UMockdevIoctlData* arg = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client),
                                                             0, sizeof(int32_t), &err);
        if (arg == nullptr) {
            g_clear_error(&err);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        int32_t state = modem->mModemState;
        umockdev_ioctl_data_update(arg, 0, reinterpret_cast<guint8*>(&state), sizeof(state));
        umockdev_ioctl_data_unref(arg);
    }
    // A silent modem arrives here too: the ioctl succeeds, but the caller's variable keeps the
    // value it had before.
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
}

int EmulatedModem::onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    auto* modem = static_cast<EmulatedModem*>(self);
    // Counted before the hold, so a test can see that a write has arrived while it is still
    // blocked.
    modem->mWriteAttempts++;
    {
        std::unique_lock<std::mutex> hold(modem->mHoldLock);
        // This blocks the loop's only thread, so state queries and other handled calls wait as
        // well until releaseWrites.
        modem->mHoldChanged.wait(hold, [modem] { return !modem->mHoldWrites; });
    }
    switch (modem->mWriteMode.load()) {
        case WriteMode::kAccept:
            return FALSE;  // the write goes on to the PTY as usual
        case WriteMode::kFail:
            umockdev_ioctl_client_complete(client, -1, modem->mWriteArg);
            // The handler runs on the loop's thread alone: no other write counts down meanwhile.
            if (modem->mWriteFailuresLeft > 0 && --modem->mWriteFailuresLeft == 0) {
                modem->mWriteMode = WriteMode::kAccept;
            }
            return TRUE;
        case WriteMode::kShort:
            // The client is told that mWriteArg bytes were written, but none of them reaches the
            // PTY.
            umockdev_ioctl_client_complete(client, modem->mWriteArg, 0);
            return TRUE;
    }
    return FALSE;
}

int EmulatedModem::onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    auto* modem = static_cast<EmulatedModem*>(self);
    // Copied before the countdown, which may clear mReadError: the last read that is to fail must
    // still report the error.
    int err = modem->mReadError;
    if (err == 0) return FALSE;  // the read goes on to the PTY as usual
    if (modem->mReadFailuresLeft > 0 && --modem->mReadFailuresLeft == 0) modem->mReadError = 0;
    umockdev_ioctl_client_complete(client, -1, err);
    return TRUE;
}

int EmulatedModem::stateQueries() const {
    std::lock_guard<std::mutex> guard(mQueriesLock);
    return static_cast<int>(mStateQueryTimes.size());
}

std::vector<std::chrono::steady_clock::time_point> EmulatedModem::stateQueryTimes() const {
    std::lock_guard<std::mutex> guard(mQueriesLock);
    return mStateQueryTimes;
}

// With |times| of 2 the next two reads fail and the third goes through; with 0 the countdown never
// starts and reads fail until the error is cleared. The count is stored first because onRead looks
// at the error first.
void EmulatedModem::failReads(int err, int times) {
    mReadFailuresLeft = times;
    mReadError = err;
}

// Brings the modem to a working state from any mix of the faults above. Unread bytes are dropped
// before held writes are released, since a write held until now would otherwise be thrown away
// with them.
void EmulatedModem::comeUp() {
    if (!mChannelAdded) addChannel();
    setModemState(kModemReady);
    failStateQueries(0);
    if (mOptions.mode == ModemMode::kThin) setThinState("state=6\n");
    dropUnread();
    releaseWrites();
    acceptWrites();
    acceptReads();
}

void EmulatedModem::dropUnread() {
    if (!mChannelAdded) return;
    struct pollfd pfd = {fd(), POLLIN, 0};
    uint8_t bytes[4096];
    // The zero timeout keeps read from blocking on an empty channel. A hang-up without data has no
    // POLLIN and ends the loop too.
    while (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) &&
           read(pfd.fd, bytes, sizeof(bytes)) > 0) {
    }
}

// Also ends a silence set by setModemStateSilent, but not an error set by failStateQueries, which
// onIoctl checks first.
void EmulatedModem::setModemState(int32_t state) {
    mModemState = state;
    mStateSilent = false;
}

void EmulatedModem::setModemStateSilent() {
    mStateSilent = true;
}

// The device is created on first use, or again after removeThinState, with an empty attribute that
// is then filled. Its record takes the path without the leading /sys.
void EmulatedModem::setThinState(const std::string& content) {
    if (!mThinStateAdded) {
        std::string record = std::string("P: ") + (kThinStateDevice + strlen("/sys")) +
                             "\nE: SUBSYSTEM=pci\nA: fsm_state=\n";
        GError* err = nullptr;
        if (!umockdev_testbed_add_from_string(mTestbed, record.c_str(), &err)) {
            fail("add the thin modem's state attribute", err);
        }
        mThinStateAdded = true;
    }
    umockdev_testbed_set_attribute(mTestbed, kThinStateDevice, "fsm_state", content.c_str());
}

void EmulatedModem::removeThinState() {
    if (!mThinStateAdded) return;
    umockdev_testbed_remove_device(mTestbed, kThinStateDevice);
    mThinStateAdded = false;
}

void EmulatedModem::acceptWrites() {
    mWriteMode = WriteMode::kAccept;
}

void EmulatedModem::holdWrites() {
    std::lock_guard<std::mutex> guard(mHoldLock);
    mHoldWrites = true;
}

void EmulatedModem::releaseWrites() {
    {
        std::lock_guard<std::mutex> guard(mHoldLock);
        mHoldWrites = false;
    }
    mHoldChanged.notify_all();
}

// A |count| of 3 fails three writes with |err| and then accepts again; 0 accepts at once; a
// negative one fails until the mode is changed. The mode is set last, so that onWrite finds the
// new error and count with it.
void EmulatedModem::failNextWrites(int err, int count) {
    mWriteArg = err;
    mWriteFailuresLeft = count;
    mWriteMode = count == 0 ? WriteMode::kAccept : WriteMode::kFail;
}

// Stays in force until the mode is changed: with |len| 4, each write of a 12-byte record returns
// 4.
void EmulatedModem::shortWrites(int len) {
    mWriteArg = len;
    mWriteMode = WriteMode::kShort;
}

void EmulatedModem::send(const void* bytes, size_t len) {
    if (!writeAll(fd(), bytes, len)) {
        throw std::runtime_error(std::string("modem write: ") + strerror(errno));
    }
}

void EmulatedModem::sendRecord(int32_t type, uint32_t integer, uint32_t fraction) {
    Pelnora::AVSyncMsg msg{type, integer, fraction};
    send(&msg, sizeof(msg));
}

std::optional<Pelnora::AVSyncMsg> EmulatedModem::nextRecord(milliseconds timeout) {
    return readRecord(fd(), timeout);
}

// Reads nothing, so a record that ends the quiet is still there for nextRecord. False comes as
// soon as data arrives; true normally takes the whole window. A null |node| means the channel.
bool EmulatedModem::quietFor(milliseconds window, const char* node) {
    struct pollfd pfd = {fdOf(node ? node : this->node()), POLLIN, 0};
    // A node that nobody opened reports a hang-up at once: that, too, is quiet.
    return poll(&pfd, 1, static_cast<int>(window.count())) <= 0 || !(pfd.revents & POLLIN);
}

bool EmulatedModem::channelClosed() const {
    struct pollfd pfd = {fd(), POLLIN, 0};
    // POLLHUP is reported without being asked for; on the PTY's master it means that nobody has
    // the other end open.
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLHUP) != 0;
}

// Sends reports without reading the replies until the library blocks in writing one. Returns the
// number of that report, or 0 if a report went unanswered for 3 s or all 20000 were answered.
int EmulatedModem::stopReadingUntilFull() {
    constexpr int kMost = 20000;  // far more replies than the channel holds
    constexpr auto kBackedUp = milliseconds(100);
    constexpr auto kAnswer = milliseconds(3000);
    for (int sent = 1; sent <= kMost; sent++) {
        sendRecord(Pelnora::AV_MSG_DL_TIME, static_cast<uint32_t>(sent), 0);
        // The record's time is stored under the lock before the reply, and the lock is free
        // again once the reply is out: one report at a time keeps the library's reads whole.
        const auto start = std::chrono::steady_clock::now();
        for (auto heldSince = start;;) {
            const auto now = std::chrono::steady_clock::now();
            // tryLock, because a library stuck in its write keeps the lock and a plain lock would
            // hang here with it. Report 3 counts as answered once dlTimeUs is 3000000.
            if (Pelnora::g_lockAVsync.tryLock() == 0) {
                const bool answered = Pelnora::VTAVSync::mAV.dlTimeUs == sent * 1000000ll;
                Pelnora::g_lockAVsync.unlock();
                if (answered) break;
                // Finding the lock free restarts the 100 ms, so only a lock seen held throughout
                // that time counts as a full channel.
                heldSince = now;
            } else if (now - heldSince >= kBackedUp) {
                return sent;
            }
            if (now - start > kAnswer) return 0;  // the library does not answer at all
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
    return 0;
}

// Afterwards fd() refers to /dev/null: a later send succeeds but reaches nobody.
void EmulatedModem::hangUp() {
    // The testbed owns the descriptor and closes it at the end; putting /dev/null in its place
    // drops the PTY's last master reference while keeping the number taken until then.
    int null = open("/dev/null", O_RDWR);
    dup2(null, fd());
    close(null);
}

}  // namespace avsync_emulator
