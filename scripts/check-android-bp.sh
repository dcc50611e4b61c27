#!/usr/bin/env bash
# Checks the device build file avsync/Android.bp: it must be formatted as bpfmt prints it, and
# the Makefile that mini-soong makes of it must build libavsync.so against Debian's liblog,
# libutils and libcutils with warnings as errors and no symbol left unresolved.
#
# What mini-soong cannot express is supplied here, around the Makefile: the host has no property
# service, so the property layer's cutils/properties.h and libproperty.so stand in for that part
# of libcutils; the platform's headers live in their own folder; the platform builds C++17
# without RTTI; and mini-soong drops -Werror from cflags, so it is added back.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh soong

echo "check-android-bp: bpfmt"
unformatted=$(bpfmt -l avsync/Android.bp)
if [ -n "$unformatted" ]; then
    echo "check-android-bp: avsync/Android.bp is not formatted as bpfmt prints it:" >&2
    bpfmt -d avsync/Android.bp >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ln -s "$root/avsync" avsync

echo "check-android-bp: mini-soong"
mini-soong avsync/Android.bp Makefile

multiarch=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
g++ -std=c++17 -Wall -Wextra -Werror -fPIC -shared -I"$root/property/include" \
    -o libproperty.so "$root/property/properties.cpp"

echo "check-android-bp: make"
export DEB_CPPFLAGS_APPEND="-I$root/property/include -isystem /usr/include/android"
export DEB_CXXFLAGS_APPEND="-std=c++17 -fno-rtti -Werror"
export DEB_CFLAGS_APPEND="-Werror"
export DEB_LDFLAGS_APPEND="-L$work -Wl,--no-undefined -Wl,-rpath,$work:/usr/lib/$multiarch/android"
LDLIBS=-lproperty make -s build

lib=$(readlink -f libavsync.so)
for symbol in _ZN7Pelnora8VTAVSyncC1Ev _ZN7Pelnora8VTAVSync19getDLAudioTimeStampEPl \
              _ZN7Pelnora8VTAVSync3mAVE g_fd_avsync; do
    if ! nm -D --defined-only "$lib" | grep -q "$symbol"; then
        echo "check-android-bp: $symbol is not exported by libavsync.so" >&2
        exit 1
    fi
done
# Platform functions stay with the platform's libraries, reached through the dynamic linker.
for symbol in __android_log_print systemTime property_get; do
    if ! nm -D --undefined-only "$lib" | grep -qw "$symbol"; then
        echo "check-android-bp: $symbol is not taken from a platform library" >&2
        exit 1
    fi
done
if ldd "$lib" | grep -q 'not found'; then
    ldd "$lib" >&2
    echo "check-android-bp: libavsync.so needs a library that is not there" >&2
    exit 1
fi
echo "check-android-bp: avsync/Android.bp builds $(basename "$lib")"
