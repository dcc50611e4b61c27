# SPDX-License-Identifier: Apache-2.0
# Cross build for 32-bit ARM (armhf), with Debian's cross compiler and multiarch packages. The
# library is 64-bit only: this build is expected to stop at the public header's static_assert
# (scripts/check-armhf.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
