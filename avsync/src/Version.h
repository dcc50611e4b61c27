// SPDX-License-Identifier: Apache-2.0
// The library's version, as its health report shows it. The one copy: the CMake project reads its
// version from this line (CMakeLists.txt), and the device build compiles the header as it stands.
#pragma once

#define AVSYNC_LIBRARY_VERSION "1.3.0"
