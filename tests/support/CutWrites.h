// SPDX-License-Identifier: Apache-2.0
// A channel that takes a write in part: a test binary that links CutWrites.cpp defines write(),
// which the dynamic linker then binds for the library's calls ahead of libc's (and of umockdev's
// preload, which it calls on). Every write goes on as it came, except on a descriptor armed with
// cutNextWrite(): there the next write of more than |firstBytes| bytes writes its first
// |firstBytes| only, and returns that many, as a channel with little room does.
#pragma once

#include <stddef.h>

#include <functional>

namespace avsync_test {

// Cuts the next write on |fd| of more than |firstBytes| bytes to its first |firstBytes|, then runs
// |afterCut| on the writing thread. With |restErr| (not 0), the write after it on |fd| fails with
// that error, writing nothing; the writes from there on go on as they come.
void cutNextWrite(int fd, size_t firstBytes, int restErr = 0,
                  std::function<void()> afterCut = nullptr);
// True once the cut write was made, and the failure after it too when one was asked for.
bool cutDone();

}  // namespace avsync_test
