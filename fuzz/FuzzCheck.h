// SPDX-License-Identifier: Apache-2.0
/*
 * The fuzzers' checks: any broken expectation aborts, which libFuzzer reports as a crash. Free of
 * the library session, so that a fuzzer of pure code (the estimator's) needs nothing else.
 */
#pragma once

namespace avsync_fuzz {

[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#define FUZZ_CHECK(cond, ...)                                                      \
    do {                                                                           \
        if (!(cond)) ::avsync_fuzz::fail("check failed: " #cond ": " __VA_ARGS__); \
    } while (0)

}  // namespace avsync_fuzz
