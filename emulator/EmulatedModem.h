// SPDX-License-Identifier: Apache-2.0
/*
 * The modem as the library sees it, emulated with umockdev: the AV-sync channel node (a PTY whose
 * other end this class holds), the ordinary modem's state ioctl and the thin modem's sysfs state
 * attribute. The process must run under umockdev-wrapper.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <VTAVSync.h>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace avsync_emulator {

using std::chrono::milliseconds;

enum class ModemMode { kOrdinary, kThin };

constexpr char kModeProperty[] = "ro.vendor.vt.qel_thin_md_support_mode";
constexpr char kOrdinaryNode[] = "/dev/ymdl_imsdc";
constexpr char kThinNode[] = "/dev/wwanD0IMSDC";
constexpr char kThinStateDevice[] =
        "/sys/devices/platform/soc/112f8000.pcie/pci0001:00/0001:00:00.0/0001:01:00.0";
constexpr int32_t kModemReady = 2;

class EmulatedModem {
  public:
    struct Options {
        ModemMode mode = ModemMode::kOrdinary;
        bool channel = true;      // the channel node exists from the start
        bool ready = true;        // the modem reports ready from the start
        bool setProperty = true;  // set the mode property to match |mode|
        bool faults = false;      // route the library's reads and writes through fault switches

        // The one way to build options: a mode, then what differs from a plain start.
        static Options of(ModemMode mode) {
            Options o;
            o.mode = mode;
            return o;
        }
        static Options ordinary() { return of(ModemMode::kOrdinary); }
        static Options thin() { return of(ModemMode::kThin); }
        Options& withoutChannel() {
            channel = false;
            return *this;
        }
        Options& notReady() {
            ready = false;
            return *this;
        }
        Options& withoutModeProperty() {
            setProperty = false;
            return *this;
        }
        Options& withFaults() {
            faults = true;
            return *this;
        }
    };

    explicit EmulatedModem(Options options);
    explicit EmulatedModem(ModemMode mode) : EmulatedModem(Options::of(mode)) {}
    ~EmulatedModem();
    EmulatedModem(const EmulatedModem&) = delete;
    EmulatedModem& operator=(const EmulatedModem&) = delete;

    ModemMode mode() const { return mOptions.mode; }
    const char* node() const;

    // Channel node.
    void addChannel();
    // Another node: the other mode's channel, or any "/dev/NAME" (such as an echo channel).
    // |likeChannel| gives it the channel's ioctl handler when the channel has one, so that its
    // reads and writes take the same path.
    void addNode(const char* node, bool likeChannel = false);
    int fd() const;  // the modem's end of the channel
    int fdOf(const char* node) const;

    // Ordinary modem: the value the state ioctl stores, or nothing at all.
    void setModemState(int32_t state);
    void setModemStateSilent();
    // The state query fails with |err| (0: it works again), as on a node that is not a modem.
    void failStateQueries(int err) { mStateError = err; }
    int stateQueries() const;
    // When each state query came, in order.
    std::vector<std::chrono::steady_clock::time_point> stateQueryTimes() const;

    // Thin modem: the state attribute's content; removeThinState() takes the attribute away.
    void setThinState(const std::string& content);
    void removeThinState();

    // A fault's count: every call fails until the fault is undone.
    static constexpr int kEveryCall = -1;
    // Library writes on the channel: accepted (default), failed with |err|, or cut to |len|.
    void acceptWrites();
    void failWrites(int err) { failNextWrites(err, kEveryCall); }
    // Fails only the next |count| writes with |err| (none for 0), then accepts them again.
    void failNextWrites(int err, int count);
    void shortWrites(int len);
    int writeAttempts() const { return mWriteAttempts.load(); }
    // Library writes on the channel wait in the modem, each already counted in writeAttempts(),
    // until releaseWrites(); then they go on as the write switches say.
    void holdWrites();
    void releaseWrites();
    // Library reads on the channel: passed on (default), or failed with |err|, the next |times|
    // reads only or until acceptReads().
    void failReads(int err, int times = kEveryCall);
    void acceptReads() { mReadError = 0; }

    // All the library waits for, at start-up or for a reply: the channel node, a ready modem
    // whose state query works, writes released and accepted, reads accepted, and room on the
    // channel (what the library wrote and the modem did not read is read and dropped). A
    // constructor that was left waiting returns, and so does a reply's write.
    void comeUp();

    // The conversation.
    void send(const void* bytes, size_t len);
    void sendBytes(const std::vector<uint8_t>& bytes) { send(bytes.data(), bytes.size()); }
    void sendRecord(int32_t type, uint32_t integer, uint32_t fraction);
    // The next record the library wrote, or nothing within |timeout|.
    std::optional<Pelnora::AVSyncMsg> nextRecord(milliseconds timeout = milliseconds(3000));
    // True when the library writes nothing for |window| (on |node|, by default the channel).
    bool quietFor(milliseconds window, const char* node = nullptr);
    // True when nobody has the channel open: the modem's end reads a hang-up.
    bool channelClosed() const;
    // Closes the modem's end: the library's side sees a hang-up.
    void hangUp();
    // The modem stops reading: it sends time reports one at a time, each once the library has
    // answered the last, and reads no reply, until the channel toward it is full and a reply
    // waits (the library's downlink thread holds g_lockAVsync for 100 ms on end). Returns the
    // number of reports sent, the last one unanswered; 0 if the channel never filled.
    int stopReadingUntilFull();

  private:
    static int onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
    static int onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
    static int onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
    void attachHandler(const char* node);
    // Reads and drops all that the library wrote and the modem has not read.
    void dropUnread();

    Options mOptions;
    UMockdevTestbed* mTestbed = nullptr;
    GMainContext* mContext = nullptr;
    GMainLoop* mLoop = nullptr;
    std::thread mLoopThread;
    std::vector<UMockdevIoctlBase*> mHandlers;
    bool mThinStateAdded = false;
    bool mChannelAdded = false;

    std::atomic<int32_t> mModemState{0};
    std::atomic<bool> mStateSilent{false};
    mutable std::mutex mQueriesLock;
    std::vector<std::chrono::steady_clock::time_point> mStateQueryTimes;  // under mQueriesLock
    std::atomic<int> mStateError{0};
    enum class WriteMode { kAccept, kFail, kShort };
    std::atomic<WriteMode> mWriteMode{WriteMode::kAccept};
    std::atomic<int> mWriteArg{0};
    std::atomic<int> mWriteFailuresLeft{kEveryCall};
    std::atomic<int> mWriteAttempts{0};
    std::mutex mHoldLock;
    std::condition_variable mHoldChanged;
    bool mHoldWrites = false;  // under mHoldLock
    std::atomic<int> mReadError{0};
    std::atomic<int> mReadFailuresLeft{kEveryCall};
};

// A library global read while a library thread (the downlink thread, or a constructor running
// on another thread) may write it without a lock. The reader only looks at the value, so the
// read is kept out of the race detector's view.
template <typename T>
__attribute__((no_sanitize("thread"))) T peek(const T& global) {
    return *static_cast<const volatile T*>(&global);
}

// Bytes of a record as the modem puts them on the wire.
std::vector<uint8_t> recordBytes(int32_t type, uint32_t integer, uint32_t fraction);

}  // namespace avsync_emulator
