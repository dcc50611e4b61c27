// SPDX-License-Identifier: Apache-2.0
// The library inside its host process: a thread that cannot be created, and a process that exits
// while the downlink thread runs, or while a reply waits. This binary interposes pthread calls to
// make the first fault happen and the second one visible: the thread's creation, and the library
// lock's locking and destruction.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ModemTest.h"

namespace {

std::atomic<bool> gFailThreadCreation{false};

// A sanitizer linked into this binary has its own wrappers of these calls, which must not be
// passed by: the next function is then the sanitizer's, not libc's.
template <typename Fn>
Fn next(const char* name, Fn sanitizer) {
    return sanitizer ? sanitizer : reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

pthread_mutex_t* libraryLock() {
    // android::Mutex is its pthread mutex and nothing else.
    return reinterpret_cast<pthread_mutex_t*>(&Pelnora::g_lockAVsync);
}

std::atomic<pid_t> gLibraryLockOwner{0};  // the thread holding the library's lock, or 0

}  // namespace

extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                            void*) __attribute__((weak));
extern "C" int __interceptor_pthread_mutex_lock(pthread_mutex_t*) __attribute__((weak));
extern "C" int __interceptor_pthread_mutex_unlock(pthread_mutex_t*) __attribute__((weak));
extern "C" int __interceptor_pthread_mutex_destroy(pthread_mutex_t*) __attribute__((weak));
extern "C" void __lsan_disable() __attribute__((weak));

// A forked child has none of its parent's threads, so what they hold looks like a leak to the
// leak check at the child's exit; the child is checked for its exit status alone.
std::atomic<bool> gForkedChild{false};
extern "C" int __lsan_is_turned_off() {
    return gForkedChild.load() ? 1 : 0;
}

namespace {

// The process in which the library's downlink thread is running, 0 while none is: a forked child
// has a copy of this, and no such thread.
std::atomic<pid_t> gDownlinkThreadOf{0};

bool downlinkThreadRuns() {
    return gDownlinkThreadOf == getpid();
}

void* runDownlinkThread(void* arg) {
    gDownlinkThreadOf = getpid();
    void* result = Pelnora::VTAVSync::downlinkThread(arg);
    gDownlinkThreadOf = 0;
    return result;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    static auto real = next("pthread_create", &__interceptor_pthread_create);
    // Only the library's thread: umockdev and GLib start threads of their own meanwhile.
    if (start != &Pelnora::VTAVSync::downlinkThread) return real(thread, attr, start, arg);
    if (gFailThreadCreation) return EAGAIN;
    return real(thread, attr, runDownlinkThread, arg);
}

// Bionic ends the process when a destroyed mutex is locked; glibc only returns EINVAL and lets
// the caller go on unlocked. Make the host behave as the device does.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    static auto real = next("pthread_mutex_lock", &__interceptor_pthread_mutex_lock);
    int err = real(mutex);
    if (err == EINVAL) abort();
    if (err == 0 && mutex == libraryLock()) gLibraryLockOwner = gettid();
    return err;
}

extern "C" int pthread_mutex_unlock(pthread_mutex_t* mutex) {
    static auto real = next("pthread_mutex_unlock", &__interceptor_pthread_mutex_unlock);
    if (mutex == libraryLock()) gLibraryLockOwner = 0;
    return real(mutex);
}

// Whether the library's lock outlives its downlink thread must not depend on who happens to hold
// it at the moment of its destruction: a lock that is not held for good by the exiting thread
// itself can be destroyed under the running thread, which then locks a destroyed mutex. The
// thread's life is the test's own record, not the library's run flag, which the exit clears.
extern "C" int pthread_mutex_destroy(pthread_mutex_t* mutex) {
    static auto real = next("pthread_mutex_destroy", &__interceptor_pthread_mutex_destroy);
    if (mutex == libraryLock() && downlinkThreadRuns() && gLibraryLockOwner != gettid()) {
        static const char kMessage[] = "the library's lock destroyed under its running thread\n";
        (void)!write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
        abort();
    }
    return real(mutex);
}

namespace avsync_test {
namespace {

using Pelnora::VTAVSync;

using ProcessTest = ModemTest;

TEST_F(ProcessTest, FailedThreadCreationIsLoggedAndNotJoined) {
    startModem(ModemMode::kOrdinary);
    gFailThreadCreation = true;
    createSync();
    gFailThreadCreation = false;
    expectReport();
    expectLine(kError,
               "[AVSYNC] create downlink_thread failed: 11, Resource temporarily unavailable");
    EXPECT_FALSE(Pelnora::g_bAVSyncDownlinkThreadRunning);

    EXPECT_LT(destroySyncUnaided(), 500ms) << "no join of a missing thread";
    expectLine(kWarn, "~VTAVSync enter");
    EXPECT_EQ(log().count(kWarn, "join exit"), 0u);
    EXPECT_EQ(Pelnora::g_fd_avsync, 0);
}

// The host exits with the object alive, the modem still talking and a query running: once
// replies and answered queries have been seen, in the middle of the conversation.
void exitDuringSession() {
    // The threads and the modem are left running on purpose: what they hold is not a leak.
    if (__lsan_disable) __lsan_disable();
    EmulatedModem modem(ModemMode::kOrdinary);
    android::sp<VTAVSync> sync = new VTAVSync();
    static std::atomic<int> answered{0};
    static std::atomic<int> replies{0};
    std::thread([] {
        for (long ts;;) {
            VTAVSync::getDLAudioTimeStamp(&ts);
            if (ts != 0) answered++;
        }
    }).detach();
    std::thread([&modem] {
        for (uint32_t second = 1;; second++) {
            modem.sendRecord(Pelnora::AV_MSG_DL_TIME, second, 0);
            if (modem.nextRecord()) replies++;
        }
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + kPrompt;
    while (replies < 3 || answered < 3) {
        if (std::chrono::steady_clock::now() > deadline) _exit(2);  // no conversation at all
        std::this_thread::sleep_for(1ms);
    }
    exit(0);
}

TEST_F(ProcessTest, ExitWithTheThreadRunningEndsCleanly) {
    // Each exit lands elsewhere in the conversation.
    for (int round = 0; round < 5; round++) {
        EXPECT_EXIT(exitDuringSession(), ::testing::ExitedWithCode(0), "") << "round " << round;
    }
}

// How long exit may take with a reply waiting: the rest of a second's wait, then the process's
// own teardown, which the race detector's instrumentation makes slower.
#if defined(__SANITIZE_THREAD__)
constexpr unsigned kExitSeconds = 5;
#else
constexpr unsigned kExitSeconds = 2;
#endif

// The host exits while the downlink thread holds the lock for a reply: one the modem refuses,
// or one that waits on a channel the modem stopped reading. A query waits on the lock as well.
void exitWhileAReplyWaits(bool refused) {
    if (__lsan_disable) __lsan_disable();
    ModemOptions options = ModemOptions::thin();
    if (refused) options.withFaults();
    EmulatedModem modem(options);
    android::sp<VTAVSync> sync = new VTAVSync();
    if (!modem.nextRecord()) _exit(3);
    std::thread([] {
        for (long ts;; std::this_thread::sleep_for(1ms)) VTAVSync::getDLAudioTimeStamp(&ts);
    }).detach();
    if (refused) {
        const int attempts = modem.writeAttempts();
        modem.failWrites(EIO);
        modem.sendRecord(Pelnora::AV_MSG_DL_TIME, 1, 0);
        while (modem.writeAttempts() == attempts) std::this_thread::sleep_for(1ms);
    } else if (modem.stopReadingUntilFull() == 0) {
        _exit(4);
    }
    alarm(kExitSeconds);  // an exit that takes longer ends by SIGALRM, not with status 0
    exit(0);
}

TEST_F(ProcessTest, ExitWhileAReplyWaitsEndsPromptly) {
    EXPECT_EXIT(exitWhileAReplyWaits(true), ::testing::ExitedWithCode(0), "") << "refused";
    EXPECT_EXIT(exitWhileAReplyWaits(false), ::testing::ExitedWithCode(0), "") << "full channel";
}

// Children forked while other threads query, which exit at once without an exec, as a crash
// handler or a helper does: a child has no downlink thread, and its copy of the library's lock may
// be held by a thread that does not exist in it. Every child exits normally, and promptly.
TEST_F(ProcessTest, ForkedChildrenExitPromptly) {
    startSession(ModemOptions::ordinary());
    modem().sendRecord(Pelnora::AV_MSG_DL_TIME, 1, 0);  // the latest query then answers a time
    expectReport();
    std::atomic<bool> done{false};
    std::vector<std::thread> queriers;
    for (int i = 0; i < 4; i++) {
        queriers.emplace_back([&done] {
            while (!done) {
                query();
                steadyQuery();
            }
        });
    }
    constexpr int kChildren = 20;
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; i++) {
        std::this_thread::sleep_for(1ms);  // each fork lands elsewhere in the queries
        const pid_t pid = fork();
        if (pid == 0) {
            gForkedChild = true;
            alarm(kExitSeconds);  // an exit that hangs ends by SIGALRM, not with status 0
            exit(0);
        }
        EXPECT_GT(pid, 0) << "fork: " << strerror(errno);
        if (pid > 0) children.push_back(pid);
    }
    done = true;
    for (std::thread& t : queriers) t.join();
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid) << strerror(errno);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "child " << pid << ": "
                << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exit status")
                << (WIFEXITED(status) ? " " + std::to_string(WEXITSTATUS(status)) : "");
    }
}

}  // namespace
}  // namespace avsync_test
