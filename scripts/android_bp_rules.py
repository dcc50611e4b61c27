# SPDX-License-Identifier: Apache-2.0
"""The device build files' rules, as Soong would take them, read with mini-soong's parser.

Usage: android_bp_rules.py FILE...       checks the Android.bp files and the tree's TEST_MAPPING
       android_bp_rules.py --self-test   runs the rules against the table of refused snippets below

scripts/check-android-bp.sh runs both (with mini-soong's own interpreter), then builds the files.
"""
import json
import sys
from pathlib import Path, PurePosixPath

from mini_soong.model import Module
from mini_soong.parser import soong

# Where the tree sits in the device's source tree: visibility rules name packages from its root.
# A tree placed elsewhere changes this and the visibility lines of avsync/ and emulator/.
DEVICE_PATH = "vendor/pelnora/libavsync"

# What the platform provides, each with the variants that it has.
PLATFORM = {
    "libcutils": ("cc_library_shared", {"host_supported": True, "vendor_available": True}),
    "liblog": ("cc_library_shared", {"host_supported": True, "vendor_available": True}),
    "libutils": ("cc_library_shared", {"host_supported": True, "vendor_available": True}),
    "libutils_headers": ("cc_library_headers", {"host_supported": True, "vendor_available": True}),
}

# The properties that Soong takes for each module type this tree uses (a misspelled one is an
# error there, not a property ignored).
_PARTITIONS = {"vendor", "vendor_available", "product_available", "host_supported",
               "device_supported", "recovery_available", "ramdisk_available",
               "vendor_ramdisk_available", "proprietary", "soc_specific", "device_specific",
               "product_specific", "system_ext_specific", "apex_available", "min_sdk_version",
               "sdk_version", "enabled", "target", "arch", "multilib", "compile_multilib",
               "visibility", "licenses", "owner", "defaults", "native_bridge_supported"}
_HEADERS = {"export_include_dirs", "export_system_include_dirs", "header_libs",
            "export_header_lib_headers"}
_COMPILED = _PARTITIONS | _HEADERS | {
    "srcs", "exclude_srcs", "generated_sources", "generated_headers", "cflags", "cppflags",
    "conlyflags", "asflags", "ldflags", "local_include_dirs", "include_dirs", "shared_libs",
    "static_libs", "whole_static_libs", "runtime_libs", "system_shared_libs", "stl", "rtti",
    "cpp_std", "c_std", "sanitize", "lto", "tidy", "tidy_checks", "tidy_flags",
    "export_shared_lib_headers", "export_static_lib_headers", "export_generated_headers",
    "export_cflags", "strip", "pack_relocations", "stem", "suffix", "relative_install_path",
    "required", "data", "version_script", "use_version_lib", "allow_undefined_symbols", "nocrt",
    "no_libcrt", "pgo", "afdo", "clang_verify"}
_EXECUTABLE = _COMPILED | {"static_executable", "init_rc", "vintf_fragments", "symlinks",
                           "overrides", "prefer_symlink", "data_libs", "data_bins"}
MODULE_PROPERTIES = {
    "package": {"default_applicable_licenses", "default_visibility"},
    "license": {"name", "visibility", "license_kinds", "license_text", "copyright_notice",
                "package_name"},
    "cc_library_headers": {"name"} | _PARTITIONS | _HEADERS,
    "cc_library_static": {"name"} | _COMPILED,
    "cc_library_shared": {"name", "stubs", "llndk", "export_system_include_dirs",
                          "header_abi_checker", "double_loadable"} | _COMPILED,
    "cc_binary": {"name"} | _EXECUTABLE,
    "cc_test": {"name", "gtest", "isolated", "test_suites", "test_config", "test_config_template",
                "test_options", "auto_gen_config", "test_per_src", "require_root",
                "per_testcase_directory", "test_mainline_modules"} | _EXECUTABLE,
    "cc_fuzz": {"name", "fuzz_config", "corpus", "dictionary", "fuzzing_frameworks"} | _EXECUTABLE,
}
MODULE_PROPERTIES["cc_defaults"] = set().union(*(
    MODULE_PROPERTIES[kind] for kind in ("cc_library_shared", "cc_test", "cc_fuzz")))

# A fuzzer's fuzz_config: the fields that name no person (cc, acknowledgement and
# triage_assignee do, and stay with the device's owner), with the values Soong accepts.
FUZZ_CONFIG = {
    "description": str, "config_comment": str, "vector": {
        "unknown_access_vector", "remote", "local_no_privileges_required",
        "local_privileges_required", "local_with_user_interaction"},
    "service_privilege": {"unknown", "privileged_unconstrained", "privileged_constrained",
                          "unprivileged_unconstrained", "unprivileged_constrained"},
    "users": {"unknown", "single_user", "multi_user"},
    "fuzzed_code_usage": {"unknown", "shipped", "future_version", "experimental"},
    "use_for_presubmit": bool, "fuzz_on_haiku_device": bool, "fuzz_on_haiku_host": bool,
}
FUZZ_CONFIG_REQUIRED = ("description", "vector", "service_privilege", "users",
                        "fuzzed_code_usage")

# The library's own modules that nothing outside the library, its tests and its fuzzer may use:
# the estimator exports the private headers of src/.
PRIVATE_MODULES = ("libavsync_estimator", "libavsync_modem_contract_headers")
PRIVATE_USERS = {"avsync", "tests", "fuzz"}

REFERENCES = {"defaults": {"cc_defaults"}, "static_libs": {"cc_library_static"},
              "whole_static_libs": {"cc_library_static"},
              "header_libs": {"cc_library_headers"}, "shared_libs": {"cc_library_shared"},
              "export_header_lib_headers": {"cc_library_headers"},
              "export_shared_lib_headers": {"cc_library_shared"},
              "export_static_lib_headers": {"cc_library_static"},
              "licenses": {"license"}}
WITH_SOURCES = {"cc_library_static", "cc_library_shared", "cc_binary", "cc_test", "cc_fuzz"}
VISIBILITY_SPECIAL = {"//visibility:public", "//visibility:private", "//visibility:override",
                      "//visibility:any_partition", "//visibility:legacy_public"}


def package_of(folder):
    """The Soong package of a folder of the tree, as visibility rules name it."""
    folder = str(folder)
    return DEVICE_PATH if folder in ("", ".") else f"{DEVICE_PATH}/{folder}"


def visibility_problems(where, rules):
    """A visibility list as Soong parses it: '//visibility:...' alone, else package rules."""
    problems = []
    for rule in rules:
        if rule in VISIBILITY_SPECIAL:
            if len(rules) > 1 and rule in ("//visibility:public", "//visibility:private"):
                problems.append(f"{where}: visibility {rule} must be the only rule")
            continue
        package, _, what = rule.rpartition(":")
        if what not in ("__pkg__", "__subpackages__") or not (package == "" or (
                package.startswith("//") and not package.startswith("//visibility"))):
            problems.append(f"{where}: visibility rule {rule!r} is not one Soong takes "
                            "(//path:__pkg__, //path:__subpackages__, :__subpackages__ or "
                            "//visibility:...)")
    return problems


def visible(rules, owner_folder, user_folder):
    """Whether a module with |rules|, in |owner_folder|, may be used from |user_folder|."""
    owner, user = package_of(owner_folder), package_of(user_folder)
    if owner == user or not rules or "//visibility:public" in rules:
        return True
    for rule in rules:
        package, _, what = rule.rpartition(":")
        package = owner if package == "" else package[2:]
        if what == "__pkg__" and user == package:
            return True
        if what == "__subpackages__" and (user == package or user.startswith(package + "/")):
            return True
    return False


def reach_of(rules, owner_folder):
    """The packages that |rules| open a module to: exact ones, and prefixes for subpackages."""
    exact, prefixes = set(), set()
    for rule in rules:
        if rule == "//visibility:public":
            prefixes.add("")
            continue
        package, _, what = rule.rpartition(":")
        package = package_of(owner_folder) if package == "" else package[2:]
        (exact if what == "__pkg__" else prefixes).add(package)
    return exact, prefixes


def problems_of(files):
    """Every rule that the build files in |files| (path: text) break; TEST_MAPPING among them."""
    problems = []
    modules = {}  # name: (type, arguments, folder)
    packages = {}  # folder: arguments
    for bp, text in files.items():
        if PurePosixPath(bp).name != "Android.bp":
            continue
        folder = PurePosixPath(bp).parent
        try:
            parsed = soong.parseString(text, parseAll=True)
        except Exception as e:  # a part that the parser cannot read would be dropped unseen
            problems.append(f"{bp} does not parse whole: {e}")
            continue
        for module in parsed:
            if not isinstance(module, Module):
                continue
            allowed = MODULE_PROPERTIES.get(module.name)
            label = module.arguments.get("name", module.name)
            if allowed is None:
                problems.append(f"{bp}: {label} is a {module.name}, not a module type this tree "
                                "uses")
                continue
            for prop in sorted(set(module.arguments) - allowed):
                problems.append(f"{bp}: {label}: {module.name} has no property {prop!r}")
            if module.name == "package":
                if folder in packages:
                    problems.append(f"{bp} has more than one package")
                packages[folder] = module.arguments
                continue
            name = module.arguments.get("name")
            if not name:
                problems.append(f"{bp}: a {module.name} without a name")
            elif name in modules:
                problems.append(f"{bp}: {name} is defined twice")
            else:
                modules[name] = (module.name, module.arguments, folder)

    def lookup(name):
        if name in modules:
            return modules[name][:2]
        return PLATFORM.get(name, (None, {}))

    def merged(name, prop, seen=()):
        """A list property with those of the module's defaults, as Soong merges them."""
        args = lookup(name)[1]
        values = list(args.get(prop, []))
        for default in args.get("defaults", []):
            if default not in seen:
                values += merged(default, prop, seen + (name,))
        return values

    def rules_of(name):
        kind, args = lookup(name)
        if name not in modules:
            return []
        folder = modules[name][2]
        return args.get("visibility", packages.get(folder, {}).get("default_visibility", []))

    for folder, args in packages.items():
        problems += visibility_problems(f"{folder}/Android.bp: package",
                                        args.get("default_visibility", []))
        for lic in args.get("default_applicable_licenses", []):
            if lookup(lic)[0] != "license":
                problems.append(f"{folder}/Android.bp: the package applies {lic}, not a license "
                                "here")
            elif not visible(rules_of(lic), modules[lic][2], folder):
                problems.append(f"{folder}/Android.bp: the package applies {lic}, which is not "
                                "visible to it")
    for bp in files:
        if PurePosixPath(bp).name == "Android.bp" and not packages.get(
                PurePosixPath(bp).parent, {}).get("default_applicable_licenses"):
            problems.append(f"{bp} has no package applying a license by default")

    for name, (kind, args, folder) in sorted(modules.items()):
        where = f"{folder}/Android.bp: {name}"
        problems += visibility_problems(where, args.get("visibility", []))
        if kind == "license":
            if args.get("license_kinds") != ["SPDX-license-identifier-Apache-2.0"]:
                problems.append(f"{where} is not the Apache-2.0 license")
            for text in args.get("license_text") or ["(none)"]:
                path = Path(folder) / text
                if not path.is_file() or "Apache License" not in path.read_text():
                    problems.append(f"{where}: its license text {path} is not the Apache License")
        for prop in ("srcs", "local_include_dirs", "export_include_dirs", "license_text"):
            for entry in args.get(prop, []):
                path = Path(folder) / entry
                # Soong takes a module's paths inside its own folder only.
                if entry.startswith("/") or ".." in PurePosixPath(entry).parts:
                    problems.append(f"{where}: {prop} {entry} is outside the module's folder")
                elif not path.exists():
                    problems.append(f"{where}: {prop} {entry} is not there ({path})")
                elif (prop in ("srcs", "license_text")) != path.is_file():
                    what = "file" if prop in ("srcs", "license_text") else "folder"
                    problems.append(f"{where}: {prop} {entry} is not a {what}")
        for prop, kinds in REFERENCES.items():
            for dep in args.get(prop, []):
                if lookup(dep)[0] not in kinds:
                    problems.append(f"{where}: {prop} names {dep}, which is no "
                                    f"{'/'.join(sorted(kinds))}")
                elif dep in modules and not visible(rules_of(dep), modules[dep][2], folder):
                    problems.append(f"{where}: {prop} names {dep}, which is not visible to "
                                    f"//{package_of(folder)}")
        for export, own in (("export_header_lib_headers", "header_libs"),
                            ("export_shared_lib_headers", "shared_libs"),
                            ("export_static_lib_headers", "static_libs")):
            for dep in args.get(export, []):
                if dep not in args.get(own, []):
                    problems.append(f"{where}: {export} names {dep}, not among its {own}")
        if args.get("vendor") and "vendor_available" in args:
            # Soong refuses both: a vendor module has only the vendor variant.
            problems.append(f"{where}: vendor_available beside vendor: true")
        if kind in WITH_SOURCES:
            if not args.get("srcs"):
                problems.append(f"{where} has no sources")
            if kind != "cc_binary" and args.get("compile_multilib") != "64":
                # VTAVSync.h stops a 32-bit build; a binary's default is the first ABI, 64-bit.
                problems.append(f"{where} is not 64-bit only (compile_multilib: \"64\")")
            if not {"-Wall", "-Wextra", "-Werror"} <= set(merged(name, "cflags")):
                problems.append(f"{where} does not build with -Wall -Wextra -Werror")
        if kind == "cc_fuzz":
            problems += fuzz_config_problems(where, args.get("fuzz_config"))
        # A variant that a module has, its libraries must have too.
        for prop in ("static_libs", "header_libs", "shared_libs"):
            for dep in args.get(prop, []):
                dep_args = lookup(dep)[1]
                if args.get("host_supported") and not dep_args.get("host_supported"):
                    problems.append(f"{where} is host-supported, its library {dep} is not")
                vendor = args.get("vendor") or args.get("vendor_available")
                if vendor and not (dep_args.get("vendor") or dep_args.get("vendor_available")):
                    problems.append(f"{where} has a vendor variant, its library {dep} has none")

    # The library's private modules: open to the library, its tests and its fuzzer only.
    wanted = {package_of(folder) for folder in PRIVATE_USERS}
    for name in PRIVATE_MODULES:
        if name not in modules:
            problems.append(f"the build files have no {name}")
            continue
        exact, prefixes = reach_of(rules_of(name), modules[name][2])
        if prefixes or exact != wanted:
            reach = sorted(f"//{p}:__pkg__" for p in exact)
            reach += sorted("//visibility:public" if p == "" else f"//{p}:__subpackages__"
                            for p in prefixes)
            problems.append(f"{modules[name][2]}/Android.bp: {name} must be visible to exactly "
                            f"{', '.join(f'//{p}:__pkg__' for p in sorted(wanted))}; it is "
                            f"visible to {', '.join(reach) or '//visibility:public (no rule)'}")

    # The library's own code is hidden by default, as the CMake build's.
    for name in ("libavsync", "libavsync_estimator"):
        if name not in modules:
            problems.append(f"avsync/Android.bp has no {name}")
            continue
        if "-fvisibility=hidden" not in merged(name, "cflags"):
            problems.append(f"{name} is not built with -fvisibility=hidden")
        if "-fvisibility-inlines-hidden" not in merged(name, "cppflags"):
            problems.append(f"{name} is not built with -fvisibility-inlines-hidden (cppflags)")
    if "libavsync_estimator" not in lookup("libavsync")[1].get("static_libs", []):
        problems.append("libavsync does not link libavsync_estimator")
    # Every source of the library's folder is built once, into the library or its estimator.
    built = [f"avsync/{src}" for name in ("libavsync", "libavsync_estimator")
             for src in lookup(name)[1].get("srcs", [])]
    for src in sorted(str(p) for p in Path("avsync/src").glob("*.cpp")):
        if built.count(src) != 1:
            problems.append(f"{src} is built {built.count(src)} times by libavsync and its "
                            "estimator")

    problems += test_mapping_problems(files.get("TEST_MAPPING"), sorted(
        name for name, (kind, _, _) in modules.items() if kind == "cc_test"))
    return problems, modules, packages


def fuzz_config_problems(where, config):
    if not isinstance(config, dict):
        return [f"{where} has no fuzz_config"]
    problems = []
    for field in FUZZ_CONFIG_REQUIRED:
        if field not in config:
            problems.append(f"{where}: its fuzz_config has no {field}")
    for field, value in sorted(config.items()):
        kind = FUZZ_CONFIG.get(field)
        if kind is None:
            problems.append(f"{where}: fuzz_config field {field!r} is not one the tree sets "
                            f"(it takes {', '.join(sorted(FUZZ_CONFIG))})")
        elif isinstance(kind, set) and value not in kind:
            problems.append(f"{where}: fuzz_config {field} {value!r} is none of "
                            f"{', '.join(sorted(kind))}")
        elif isinstance(kind, type) and (not isinstance(value, kind) or value == ""):
            problems.append(f"{where}: fuzz_config {field} is not a {kind.__name__}")
    return problems


def test_mapping_problems(text, tests):
    """TEST_MAPPING at the tree's root runs every cc_test in presubmit, and names nothing else."""
    if text is None:
        return ["TEST_MAPPING is missing: the device's presubmit would run none of the tests"]
    try:
        mapping = json.loads(text)
        named = [entry["name"] for entry in mapping["presubmit"]]
    except (ValueError, KeyError, TypeError) as e:
        return [f"TEST_MAPPING is not a test mapping with a presubmit list of names: {e!r}"]
    problems = [f"TEST_MAPPING: the presubmit does not run {t}" for t in tests if t not in named]
    problems += [f"TEST_MAPPING: presubmit names {n}, which is no cc_test here"
                 for n in named if n not in tests]
    problems += [f"TEST_MAPPING: presubmit names {n} twice" for n in sorted(set(named))
                 if named.count(n) > 1]
    problems += [f"TEST_MAPPING: unknown group {g!r}" for g in sorted(mapping)
                 if g not in ("presubmit", "postsubmit", "imports")]
    return problems


def _replace(path, old, new):
    def edit(files):
        if old not in files[path]:
            raise AssertionError(f"self-test: {path} no longer holds {old!r}")
        files[path] = files[path].replace(old, new, 1)
    return edit


def _append(path, text):
    def edit(files):
        files[path] = files[path] + text
    return edit


OUTSIDER = """
cc_binary {
    name: "avsync_outsider",
    vendor: true,
    srcs: ["consumer.cpp"],
    static_libs: ["libavsync_estimator"],
    cflags: ["-Wall", "-Wextra", "-Werror"],
}
"""
CONTRACT_USER = """
cc_binary {
    name: "avsync_contract_user",
    srcs: ["consumer.cpp"],
    header_libs: ["libavsync_modem_contract_headers"],
    cflags: ["-Wall", "-Wextra", "-Werror"],
}
"""
ESTIMATOR_VISIBILITY = '"//vendor/pelnora/libavsync/fuzz:__pkg__",'

# Each refused case: what it is, the edit of the tree's files, and what the refusal must say.
SELF_TEST = [
    ("a misspelled property", _replace("avsync/Android.bp", "export_shared_lib_headers:",
                                       "export_shared_lib_header:"),
     "cc_library_shared has no property 'export_shared_lib_header'"),
    ("a property of another module type", _replace("tests/Android.bp", "test_suites:",
                                                   "fuzz_config: {}, test_suites:"),
     "cc_test has no property 'fuzz_config'"),
    ("vendor_available beside vendor", _replace("avsync/Android.bp", "vendor: true,",
                                                "vendor: true,\n    vendor_available: true,"),
     "libavsync: vendor_available beside vendor: true"),
    ("a module outside linking the estimator", _append("examples/consumer/Android.bp", OUTSIDER),
     "static_libs names libavsync_estimator, which is not visible to "
     "//vendor/pelnora/libavsync/examples/consumer"),
    ("a module outside using the modem contract", _append("examples/consumer/Android.bp",
                                                          CONTRACT_USER),
     "header_libs names libavsync_modem_contract_headers, which is not visible"),
    ("the estimator made public", _replace("avsync/Android.bp", ESTIMATOR_VISIBILITY,
                                           '"//visibility:public",'),
     "libavsync_estimator must be visible to exactly"),
    ("the estimator open to a folder's subpackages",
     _replace("avsync/Android.bp", ESTIMATOR_VISIBILITY,
              '"//vendor/pelnora/libavsync/fuzz:__subpackages__",'),
     "libavsync_estimator must be visible to exactly"),
    ("a visibility rule Soong does not take", _replace("avsync/Android.bp", ESTIMATOR_VISIBILITY,
                                                       '"../fuzz",'),
     "visibility rule '../fuzz' is not one Soong takes"),
    ("the modem contract without visibility",
     _replace("emulator/Android.bp", "    visibility: [", "    visibility_: ["),
     "libavsync_modem_contract_headers must be visible to exactly"),
    ("a test left out of the presubmit",
     _replace("TEST_MAPPING", '"name": "avsync_envelope_test"', '"name": "avsync_other_test"'),
     "TEST_MAPPING: the presubmit does not run avsync_envelope_test"),
    ("no TEST_MAPPING", lambda files: files.pop("TEST_MAPPING"), "TEST_MAPPING is missing"),
    ("the fuzzer without its description",
     _replace("fuzz/Android.bp", "        description:", "        config_comment_:"),
     "its fuzz_config has no description"),
    ("a fuzz_config field naming a person",
     _replace("fuzz/Android.bp", "    fuzz_config: {", "    fuzz_config: {\n        cc: [\"x\"],"),
     "fuzz_config field 'cc' is not one the tree sets"),
    ("a fuzz_config value Soong refuses",
     _replace("fuzz/Android.bp", 'fuzzed_code_usage: "shipped"', 'fuzzed_code_usage: "yes"'),
     "fuzz_config fuzzed_code_usage 'yes' is none of"),
]


def read_tree(paths):
    return {str(PurePosixPath(p)): Path(p).read_text() for p in paths}


def self_test(paths):
    tree = read_tree(paths)
    clean, _, _ = problems_of(dict(tree))
    failed = [f"the tree's own files break the rules: {p}" for p in clean]
    for label, edit, expected in SELF_TEST:
        files = dict(tree)
        edit(files)
        problems, _, _ = problems_of(files)
        if not any(expected in p for p in problems):
            failed.append(f"{label} is not refused with {expected!r}; the check said: "
                          f"{problems or 'nothing'}")
    for fault in failed:
        print(f"check-android-bp: self-test: {fault}", file=sys.stderr)
    if failed:
        return 1
    print(f"check-android-bp: self-test: the {len(SELF_TEST)} refused cases are refused")
    return 0


def main(argv):
    if argv[:1] == ["--self-test"]:
        return self_test(argv[1:])
    problems, modules, packages = problems_of(read_tree(argv))
    for problem in problems:
        print(f"check-android-bp: {problem}", file=sys.stderr)
    if problems:
        return 1
    kinds = sorted({kind for kind, _, _ in modules.values()} | {"package"})
    bps = [p for p in argv if PurePosixPath(p).name == "Android.bp"]
    print(f"check-android-bp: {len(modules)} modules and {len(packages)} packages in {len(bps)} "
          f"files and TEST_MAPPING are consistent ({', '.join(kinds)})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
