#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the device build file avsync/Android.bp: it must be formatted as bpfmt prints it, declare
# the library 64-bit only and re-export libutils's headers, and the Makefile that mini-soong makes
# of it must build libavsync.so (SONAME libavsync.so, as the CMake build) against Debian's liblog,
# libutils and libcutils with warnings as errors and no symbol left unresolved. A dependent module,
# examples/consumer/Android.bp (a cc_binary with libavsync as its only library), must then compile
# with only the headers that libavsync exports, link and run; without the re-exported headers it
# must not compile.
#
# What mini-soong cannot express is supplied here, around the Makefile: the host has no property
# service, so the property layer's cutils/properties.h and libproperty.so stand in for that part
# of libcutils; the platform's headers live in their own folder; the platform builds C++17
# without RTTI, where mini-soong's Makefile sets C++11 after every flag passed in, so its
# -std=c++11 is replaced; mini-soong drops -Werror from cflags, so it is added back; it gives a
# shared library Debian's versioned SONAME, so the platform's (libNAME.so) is passed; it ignores
# export_shared_lib_headers, so the headers of the libraries listed there are added to what
# libavsync exports; and it leaves a cc_binary's variables out of the Makefile (its list of them is
# lost to an operator-precedence slip), so it runs with that list handed back.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh soong
# mini-soong's own interpreter, whatever python3 comes first on PATH.
python=/usr/bin/python3
android_include=/usr/include/android  # every platform library's headers, on Debian

fail() {
    echo "check-android-bp: $*" >&2
    exit 1
}

echo "check-android-bp: bpfmt"
for bp in avsync/Android.bp examples/consumer/Android.bp; do
    if [ -n "$(bpfmt -l "$bp")" ]; then
        echo "check-android-bp: $bp is not formatted as bpfmt prints it:" >&2
        bpfmt -d "$bp" >&2
        exit 1
    fi
done

# A property of the libavsync module, as mini-soong's parser reads it (lists space-separated).
module_property() {
    "$python" - "$1" <<'EOF'
import sys
from mini_soong.model import Module
from mini_soong.parser import soong
for module in soong.parseString(open("avsync/Android.bp").read()):
    if isinstance(module, Module) and module.arguments.get("name") == "libavsync":
        value = module.arguments.get(sys.argv[1], "")
        print(" ".join(value) if isinstance(value, list) else value)
EOF
}
[ "$(module_property compile_multilib)" = 64 ] ||
    fail "libavsync is not declared 64-bit only (compile_multilib: \"64\")"
reexported=$(module_property export_shared_lib_headers)
[[ " $reexported " == *" libutils "* ]] ||
    fail "libavsync does not re-export libutils's headers, which VTAVSync.h includes"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ln -s "$root/avsync" avsync
ln -s "$root/examples/consumer" consumer

echo "check-android-bp: mini-soong"
"$python" - <<'EOF'
import sys
import mini_soong.builders.cc as cc
from mini_soong import main

full = ["cxxflags", "cflags", "ldflags", "ldlibs", "srcs"]
print_vars = cc.print_vars
cc.print_vars = lambda target, kv, names: print_vars(target, kv, names or full)
sys.argv = ["mini-soong", "*/Android.bp", "Makefile"]
main.run()
EOF
grep -q -- "-std=c++11" Makefile || fail "mini-soong's Makefile no longer sets -std=c++11"
sed -i 's/-std=c++11/-std=c++17/' Makefile

multiarch=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
g++ -std=c++17 -Wall -Wextra -Werror -fPIC -shared -I"$root/property/include" \
    -o libproperty.so "$root/property/properties.cpp"

echo "check-android-bp: make libavsync.so"
export DEB_CXXFLAGS_APPEND="-std=c++17 -fno-rtti -Werror"
export DEB_CFLAGS_APPEND="-Werror"
export DEB_LDFLAGS_APPEND="-L$work -Wl,--no-undefined -Wl,-rpath,$work:/usr/lib/$multiarch/android"
# Its own shared libraries give the library the platform's headers.
DEB_CPPFLAGS_APPEND="-I$root/property/include -isystem $android_include" \
    make -s libavsync.so LDLIBS="-lproperty -Wl,-soname,libavsync.so"

lib=$(readlink -f libavsync.so)
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libavsync.so ] || fail "SONAME is '$soname', not libavsync.so"
for symbol in _ZN7Pelnora8VTAVSyncC1Ev _ZN7Pelnora8VTAVSync19getDLAudioTimeStampEPl \
              _ZN7Pelnora8VTAVSync25getSteadyDLAudioTimeStampEPl _ZN7Pelnora8VTAVSync4dumpEi \
              _ZN7Pelnora8VTAVSync3mAVE g_fd_avsync; do
    nm -D --defined-only "$lib" | grep -q "$symbol" || fail "$symbol is not exported by libavsync.so"
done
# Platform functions stay with the platform's libraries, reached through the dynamic linker.
for symbol in __android_log_print systemTime property_get; do
    nm -D --undefined-only "$lib" | grep -qw "$symbol" ||
        fail "$symbol is not taken from a platform library"
done
if ldd "$lib" | grep -q 'not found'; then
    ldd "$lib" >&2
    fail "libavsync.so needs a library that is not there"
fi

# The dependent module gets no header folder but what libavsync exports: its export_include_dirs
# (in the Makefile) and the headers of the libraries it re-exports.
exported=""
for dep in $reexported; do
    case "$dep" in
        liblog | libutils | libcutils) exported="-isystem $android_include" ;;
        *) fail "no header folder known for re-exported $dep" ;;
    esac
done
echo "check-android-bp: make avsync_consumer, without the re-exported headers (must fail)"
if DEB_CPPFLAGS_APPEND="" make -s avsync_consumer libavsync_SYSTEM_INCLUDES= >without.log 2>&1
then
    fail "the consumer compiled without libutils's headers: the check proves nothing"
fi
grep -q "utils/.*No such file" without.log || { cat without.log >&2; fail "failed otherwise"; }
echo "check-android-bp: make avsync_consumer, with libavsync's exports ($exported)"
DEB_CPPFLAGS_APPEND="" make -s avsync_consumer libavsync_SYSTEM_INCLUDES="$exported"
readelf -d avsync_consumer | grep -q 'NEEDED.*\[libavsync.so\]' ||
    fail "avsync_consumer does not need libavsync.so by its SONAME"
./avsync_consumer
echo "check-android-bp: avsync/Android.bp builds libavsync.so (SONAME $soname, 64-bit only)" \
     "and a module that depends on it alone"
