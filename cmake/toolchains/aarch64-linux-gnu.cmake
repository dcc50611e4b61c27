# SPDX-License-Identifier: Apache-2.0
# Cross build for the device's ABI, arm64, with Debian's cross compiler and multiarch packages
# (the arm64 libraries live in /usr/lib/aarch64-linux-gnu). Target programs run under
# qemu-aarch64, which finds the arm64 loader and libc there.
#
# AVSYNC_CROSS_LIBRARY_PATH: an optional folder of arm64 libraries that the installed packages
# lack but a dependency asks for (Debian's arm64 libbacktrace needs 7z.so through a RUNPATH to the
# host's /usr/lib/p7zip). The linker and the emulated programs look there.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AVSYNC_CROSS_LIBRARY_PATH)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
if(AVSYNC_CROSS_LIBRARY_PATH)
    string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${AVSYNC_CROSS_LIBRARY_PATH}")
    string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${AVSYNC_CROSS_LIBRARY_PATH}")
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E LD_LIBRARY_PATH=${AVSYNC_CROSS_LIBRARY_PATH})
endif()
