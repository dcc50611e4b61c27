// SPDX-License-Identifier: Apache-2.0
#include "FuzzCheck.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace avsync_fuzz {

// Prints a formatted message and a newline to stderr, then aborts, so control never returns to the
// caller.
void fail(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    fputc('\n', stderr);
    abort();
}

}  // namespace avsync_fuzz
