#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the device build files: the tree's Android.bp (its license), avsync/Android.bp (the
# library, its estimator and its public header), emulator/Android.bp (the record contract's
# headers), tests/Android.bp (the device-free tests), fuzz/Android.bp (the estimator's fuzzer) and
# examples/consumer/Android.bp (a dependent module).
#
# Each must be formatted as bpfmt prints it and parse whole with mini-soong's parser; together they
# must be consistent as Soong would take them (scripts/android_bp_rules.py): every module of a
# known type, with only the properties Soong takes for that type, named once, applying the tree's
# Apache-2.0 license; every source and include folder inside its module's folder and there; every
# default and library named there or a platform library, visible to the module that names it, every
# re-exported library among the module's own; no vendor_available beside vendor: true;
# host-supported and vendor modules depending only on modules that have those variants; the
# estimator and the modem contract's headers visible to the library's, the tests' and the fuzzer's
# folders only (the tree sits at vendor/pelnora/libavsync in the device's sources); the fuzzer's
# fuzz_config with its description and the fields that name no person, in the values Soong takes;
# TEST_MAPPING running every cc_test in presubmit; the library's and its estimator's code built
# hidden by default; every source of avsync/src in the library or its estimator; the library
# 64-bit only, re-exporting libutils's headers. Before the tree's files, the rules must refuse each
# bad snippet of their own table (a misspelled property, vendor_available beside vendor, a module
# outside linking the estimator...).
#
# Then the Makefile that mini-soong makes of them must build libavsync.so (SONAME libavsync.so, as
# the CMake build) and its estimator against Debian's liblog, libutils and libcutils with warnings
# as errors and no symbol left unresolved, exporting exactly avsync/libavsync.symbols
# (scripts/check-exports.sh). The dependent module, a cc_binary with libavsync as its only library,
# must then compile with only the headers that libavsync exports, link and run; without the
# re-exported headers it must not compile. The device-free tests must build and pass, and the
# estimator's fuzzer must build with libFuzzer and run, each with no header folder but what its
# libraries export.
#
# What mini-soong cannot express is supplied here, around the Makefile or in the builders it is
# handed: the host has no property service, so the property layer's cutils/properties.h and
# libproperty.so stand in for that part of libcutils; the platform's headers live in their own
# folder; the platform builds C++17 without RTTI, where mini-soong's Makefile sets C++11 after every
# flag passed in, so its -std=c++11 is replaced; mini-soong drops -Werror from cflags, so it is
# added back; it gives a shared library Debian's versioned SONAME, so the platform's (libNAME.so)
# is passed; it ignores export_shared_lib_headers, so the headers of the libraries listed there are
# added to what libavsync exports; it leaves a cc_binary's variables out of the Makefile (its list
# of them is lost to an operator-precedence slip), so it runs with that list handed back; it gives
# a module nothing of the headers that its static_libs and header_libs export, so their exported
# folders are added to the module's flags; a static library's archive is not a prerequisite of
# the modules that link it, so it is made first. It has no builder for cc_library_headers (one is
# handed to it: the exported folders as variables), cc_fuzz (handed: its cc_binary builder linking
# libFuzzer, with clang, the fuzzer and its static library instrumented as Soong builds them),
# license and package (metadata: checked above, nothing to build); its cc_test builder writes
# nothing, so cc_test is handed its cc_binary builder linking gtest and gtest_main, as Soong does.
# Soong's own rules for a test or fuzzer (installation, test suites, the fuzzer's packaging) are
# not built.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh soong fuzz
# mini-soong's own interpreter, whatever python3 comes first on PATH.
python=/usr/bin/python3
android_include=/usr/include/android  # every platform library's headers, on Debian

fail() {
    echo "check-android-bp: $*" >&2
    exit 1
}

bp_files=(Android.bp avsync/Android.bp emulator/Android.bp tests/Android.bp fuzz/Android.bp
          examples/consumer/Android.bp)
# A build file that this check does not know of would go unchecked.
while IFS= read -r bp; do
    [[ " ${bp_files[*]} " == *" ${bp#./} "* ]] || fail "$bp is not among the files checked here"
done < <(find . \( -name '.*' -o -name 'build*' -o -name out \) -prune -o -name Android.bp -print)

echo "check-android-bp: bpfmt"
for bp in "${bp_files[@]}"; do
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

echo "check-android-bp: the modules, as mini-soong's parser reads them"
# The rules first refuse each bad snippet of their own table, then take the tree's files.
"$python" scripts/android_bp_rules.py --self-test "${bp_files[@]}" TEST_MAPPING
"$python" scripts/android_bp_rules.py "${bp_files[@]}" TEST_MAPPING

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ln -s "$root/avsync" avsync
ln -s "$root/examples/consumer" consumer
ln -s "$root/emulator" emulator
ln -s "$root/tests" tests
ln -s "$root/fuzz" fuzz

echo "check-android-bp: mini-soong"
"$python" - "$android_include" <<'EOF'
import sys
import mini_soong.builders as builders
import mini_soong.builders.cc as cc
from mini_soong import main

full = ["cxxflags", "cflags", "ldflags", "ldlibs", "srcs"]
print_vars = cc.print_vars
cc.print_vars = lambda target, kv, names: print_vars(target, kv, names or full)

# The platform's header libraries: Debian keeps every platform library's headers in one folder.
platform_headers = ["libutils_headers"]
android_include = sys.argv[1]
flag_defaults = main.flag_defaults


def platform_flag_defaults():
    flag_defaults()
    for lib in platform_headers:
        print(f"{lib}_SYSTEM_INCLUDES = -isystem {android_include}")
    print()


main.flag_defaults = platform_flag_defaults


def with_exports(args):
    """Soong gives a module the headers that its static and header libraries export."""
    libs = args.get("static_libs", []) + args.get("header_libs", [])
    exported = [f"$({lib}_INCLUDES) $({lib}_SYSTEM_INCLUDES)" for lib in libs]
    return dict(args, cflags=args.get("cflags", []) + exported)


def cc_library_headers(**args):
    name = args["name"]
    dirs = [f"-I{cc.rel(d)}" for d in args.get("export_include_dirs", [])]
    dirs += [f"$({lib}_INCLUDES)" for lib in args.get("export_header_lib_headers", [])]
    system = [f"$({lib}_SYSTEM_INCLUDES)" for lib in args.get("export_header_lib_headers", [])]
    print(f"{name}_INCLUDES = {' '.join(dirs)}")
    print(f"{name}_SYSTEM_INCLUDES = {' '.join(system)}\n")


def cc_test(**args):
    # Linked with gtest and its main, as Soong links a test (gtest: true): Debian's archives.
    args = with_exports(args)
    args["ldflags"] = args.get("ldflags", []) + ["-lgtest_main", "-lgtest", "-pthread"]
    cc.cc_binary(**args)


def cc_fuzz(**args):
    # Linked with libFuzzer; the fuzzer and its static libraries are compiled with clang's
    # coverage for it and AddressSanitizer (the make command's flags), as Soong builds them.
    args = with_exports(args)
    args["ldflags"] = args.get("ldflags", []) + ["-fsanitize=fuzzer"]
    cc.cc_binary(**args)


def exporting(builder):
    return lambda **args: builder(**with_exports(args))


for kind in ("cc_binary", "cc_library_shared", "cc_library_static"):
    builders.methods[kind] = exporting(builders.methods[kind])
builders.methods.update(cc_library_headers=cc_library_headers, cc_test=cc_test, cc_fuzz=cc_fuzz)
sys.argv = ["mini-soong", "*/Android.bp", "Makefile"]
main.run()
EOF
grep -q -- "-std=c++11" Makefile || fail "mini-soong's Makefile no longer sets -std=c++11"
sed -i 's/-std=c++11/-std=c++17/' Makefile

multiarch=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
# Hidden by default, as the CMake build makes it.
g++ -std=c++17 -Wall -Wextra -Werror -fPIC -shared -fvisibility=hidden -fvisibility-inlines-hidden \
    -Wl,--version-script="$root/property/libproperty.map" -I"$root/property/include" \
    -o libproperty.so "$root/property/properties.cpp"

echo "check-android-bp: make libavsync_estimator.a libavsync.so"
export DEB_CXXFLAGS_APPEND="-std=c++17 -fno-rtti -Werror"
export DEB_CFLAGS_APPEND="-Werror"
export DEB_LDFLAGS_APPEND="-L$work -Wl,--no-undefined -Wl,-rpath,$work:/usr/lib/$multiarch/android"
# The estimator needs no header but its own.
DEB_CPPFLAGS_APPEND="" make -s libavsync_estimator.a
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
# Its cflags hide all but what VTAVSync.h marks, as the CMake build's; the property layer beside it.
bash "$root/scripts/check-exports.sh" "$work"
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

# The tests and the fuzzer get no header folder but what their libraries export.
tests=(avsync_encoding_test avsync_estimator_test avsync_envelope_test avsync_publication_test)
echo "check-android-bp: make ${tests[*]}"
DEB_CPPFLAGS_APPEND="" make -s "${tests[@]}"
for test in "${tests[@]}"; do
    ./"$test" --gtest_brief=1 >"$test.log" 2>&1 || { cat "$test.log" >&2; fail "$test failed"; }
    grep -q '^\[  PASSED  \] [1-9]' "$test.log" ||
        { cat "$test.log" >&2; fail "$test ran no test"; }
    echo "check-android-bp: $test: $(grep '^\[  PASSED  \]' "$test.log")"
done

fuzzer=avsync_estimator_fuzzer
echo "check-android-bp: make $fuzzer (clang, libFuzzer, AddressSanitizer)"
# Soong instruments a fuzzer's static libraries as the fuzzer: the estimator is built anew so.
rm libavsync_estimator.a
# mini-soong passes -lstdc++ to the archive's compile, where clang finds it unused.
fuzz_flags="-Werror -Wno-unused-command-line-argument -fsanitize=address,fuzzer-no-link"
DEB_CPPFLAGS_APPEND="" DEB_CFLAGS_APPEND="$fuzz_flags" DEB_CXXFLAGS_APPEND="-std=c++17 -fno-rtti" \
    make -s CC=clang libavsync_estimator.a "$fuzzer"
mkdir corpus
./"$fuzzer" -runs=100000 -seed=1 corpus >"$fuzzer.log" 2>&1 ||
    { tail -n 30 "$fuzzer.log" >&2; fail "$fuzzer failed"; }
grep -q '^Done 100000 runs' "$fuzzer.log" ||
    { tail -n 30 "$fuzzer.log" >&2; fail "$fuzzer did not run"; }
echo "check-android-bp: $fuzzer: $(grep '^Done' "$fuzzer.log")"

echo "check-android-bp: the build files build libavsync.so (SONAME $soname, 64-bit only) and" \
     "its estimator, a module that depends on libavsync alone, the device-free tests and the" \
     "estimator's fuzzer"
