// SPDX-License-Identifier: Apache-2.0
// The downlink thread's priority: a raise that the host refuses (no capability) is said once with
// its errno and shown in the health report; one that takes is shown as such, whatever errno held
// before it. The test binary defines nice(), which the dynamic linker binds for the library ahead
// of libc's, so that each case decides what the raise returns without changing the host's
// priorities, and pthread_create(), to start the downlink thread with an errno left over.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "BusyModem.h"
#include "HealthReport.h"
#include "ModemTest.h"

namespace {

// What the next nice() returns, and the errno it leaves; the increment it was asked for.
std::atomic<int> gNiceResult{0};
std::atomic<int> gNiceErrno{0};
std::atomic<int> gNiceAsked{0};

}  // namespace

// As libc's: errno is set on a failure only, and a raise that takes leaves it as it was.
extern "C" int nice(int inc) {
    gNiceAsked = inc;
    if (gNiceErrno != 0) errno = gNiceErrno;
    return gNiceResult;
}

// The downlink thread starts with errno set, as a log line that failed to reach the log leaves
// it: only an errno cleared before the raise tells whether the raise failed.
constexpr int kStaleErrno = EAGAIN;

namespace {

struct ThreadStart {
    void* (*start)(void*);
    void* arg;
};

void* startWithStaleErrno(void* data) {
    const ThreadStart thread = *static_cast<ThreadStart*>(data);
    delete static_cast<ThreadStart*>(data);
    errno = kStaleErrno;
    return thread.start(thread.arg);
}

}  // namespace

// A sanitizer linked into this binary has its own wrapper, which must not be passed by.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                            void*) __attribute__((weak));

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real =
            __interceptor_pthread_create
                    ? __interceptor_pthread_create
                    : reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    // Only the library's thread: umockdev and GLib start threads of their own.
    if (start != &Pelnora::VTAVSync::downlinkThread) return real(thread, attr, start, arg);
    auto* data = new ThreadStart{start, arg};
    const int err = real(thread, attr, startWithStaleErrno, data);
    if (err != 0) delete data;
    return err;
}

namespace avsync_test {
namespace {

struct PriorityCase {
    const char* name;
    int result;  // what nice() returns
    int err;     // the errno it leaves
    const char* reportLine;
    bool logged;  // a failure: the warning is logged
};

constexpr char kRefusedLine[] =
        "[AVSYNC] nice(-16) failed: errno=1, Operation not permitted: the downlink thread runs at "
        "the host's priority";

const PriorityCase kPriorityCases[] = {
        {"Raised", -16, 0, "  downlink priority: nice -16", false},
        // -1 is also a new priority: without errno it is no failure, however errno was before.
        {"RaisedToMinusOne", -1, 0, "  downlink priority: nice -16", false},
        {"Refused", -1, EPERM,
         R"(  downlink priority: the host's \(nice\(-16\) failed: errno=1, Operation not permitted\))",
         true},
};

class PriorityTest : public ModemTest, public testing::WithParamInterface<PriorityCase> {};

TEST_P(PriorityTest, IsSaidOnceAndShownInTheReport) {
    const PriorityCase& c = GetParam();
    gNiceResult = c.result;
    gNiceErrno = c.err;
    startSession(ModemOptions::ordinary());
    // Answered: the thread raised its priority before its first poll.
    sendDLTime(modem(), 5 * 1000 * 1000);
    expectReport();
    EXPECT_EQ(gNiceAsked, -16);
    expectLines(dumpText(), {c.reportLine});
    EXPECT_EQ(log().count(kWarn, kRefusedLine), c.logged ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Priority, PriorityTest, testing::ValuesIn(kPriorityCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace avsync_test
