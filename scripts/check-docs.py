# SPDX-License-Identifier: Apache-2.0
"""Holds what the README and docs/ state about the tree to the tree itself.

Usage: python3 scripts/check-docs.py [ROOT]   (the CTest test docs_match_tree)

Each list below is read from the page and from the files that define it, and every difference is
named: the build options' tables (README.md, docs/building.md) against the options and cache
variables of the CMake files, with their defaults; the device-free tests that AVSYNC_MODEM_TESTS=OFF
keeps against tests/CMakeLists.txt; the suites' table of docs/testing.md against the test
binaries; the modules that the README's "What avsync/Android.bp gives" names against the build
files; the README's table of avsync/src against the folder; its layout table against the tree's
folders.
"""
import os
import re
import sys
from pathlib import Path

root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
faults = []


def read(path):
    return (root / path).read_text()


def compare(what, stated, actual):
    """Names the entries the page states that the tree lacks, and those it leaves out."""
    for name in sorted(set(stated) - set(actual)):
        faults.append(f"{what}: states {name}, which the tree does not have")
    for name in sorted(set(actual) - set(stated)):
        faults.append(f"{what}: leaves out {name}")


def table_rows(text, header):
    """The rows of the Markdown table whose header row starts with |header|, as cell lists."""
    rows, inside = [], False
    for line in text.splitlines():
        if line.startswith(f"| {header} |"):
            inside = True
            continue
        if inside:
            if not line.startswith("|"):
                break
            if not line.startswith("|---"):
                rows.append([cell.strip() for cell in line.strip("|").split("|")])
    return rows


def section(text, heading):
    start = text.index(heading)
    end = text.find("\n#", start + len(heading))
    return text[start:] if end < 0 else text[start:end]


def ticked(cell):
    return re.findall(r"`([^`]+)`", cell)


# The build options and their defaults, as the CMake files define them.
options = {}
for cmake in [Path("CMakeLists.txt")] + sorted(p.relative_to(root)
                                              for p in (root / "cmake").glob("**/*.cmake")):
    text = read(cmake)
    for name, default in re.findall(r'option\((AVSYNC_\w+)\s+"(?:[^"\\]|\\.)*"\s+(ON|OFF)\)',
                                    text, re.S):
        options[name] = default
    for name, default in re.findall(r'set\((AVSYNC_\w+)\s+"([^"]*)"\s+CACHE', text):
        options[name] = default or "empty"
    # A toolchain file's own variables, each described in its header: unset unless given.
    for name in re.findall(r"^# (AVSYNC_\w+): ", text, re.M):
        options[name] = "empty"
for page in ("README.md", "docs/building.md"):
    rows = table_rows(read(page), "Option")
    stated = {ticked(row[0])[0]: row[1] for row in rows if ticked(row[0])}
    compare(f"{page}, the options' table", stated, options)
    for name in sorted(set(stated) & set(options)):
        if stated[name] != options[name]:
            faults.append(f"{page}, the options' table: {name} defaults to {options[name]}, not "
                          f"{stated[name]}")

# The device-free tests: what a build with AVSYNC_MODEM_TESTS=OFF keeps.
tests_cmake = read("tests/CMakeLists.txt")
pure = re.findall(r"avsync_pure_test\((\w+)", tests_cmake.split("if(NOT AVSYNC_MODEM_TESTS)")[0])
pure = [name for name in pure if name != "name"]
modem = re.findall(r"avsync_test\((\w+)", tests_cmake)
modem = [name for name in modem if name != "name"]
for page in ("README.md", "docs/building.md"):
    for row in table_rows(read(page), "Option"):
        if ticked(row[0])[:1] == ["AVSYNC_MODEM_TESTS"]:
            compare(f"{page}, the device-free tests that AVSYNC_MODEM_TESTS=OFF keeps",
                    [t for t in ticked(row[2]) if t.endswith("_test")], pure)

# The suites' table: every test binary of tests/.
suites = [name for row in table_rows(read("docs/testing.md"), "Suite") for name in ticked(row[0])]
compare("docs/testing.md, the suites' table",
        [name for name in suites if name.endswith("_test") and not name.startswith("sim_")],
        pure + modem)

# The device build's modules, as the README names them.
modules = {}

def build_files():
    """The tree's Android.bp files. The build folders are never entered: the tests running beside
    this one make and remove folders there."""
    found = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = [name for name in subfolders if not name.startswith(("build", "."))]
        if "Android.bp" in files:
            found.append((Path(folder) / "Android.bp").relative_to(root))
    return sorted(found)


for bp in build_files():
    for kind, name in re.findall(r'^(\w+) \{\n    name: "([^"]+)"', read(bp), re.M):
        if kind != "cc_defaults":
            modules[name] = kind
gives = section(read("README.md"), "### What `avsync/Android.bp` gives")
named = [name for name in ticked(gives) if name in modules or re.fullmatch(
    r"(lib)?avsync\w*", name) and not name.endswith(".so") and "/" not in name]
compare("README.md, what avsync/Android.bp gives (the modules)", named,
        [name for name, kind in modules.items() if kind != "cc_binary"])

# The files of avsync/src.
files = [name for row in table_rows(read("README.md"), "File") for name in ticked(row[0])]
compare("README.md, the files of avsync/src", files,
        sorted(p.name for p in (root / "avsync/src").iterdir() if p.is_file()))

# The layout: every folder of the tree's top.
folders = [ticked(row[0])[0].split("/")[0] for row in table_rows(read("README.md"), "Folder")
           if ticked(row[0])]
tracked = sorted(p.name for p in root.iterdir() if p.is_dir() and not p.name.startswith("build")
                 and p.name not in (".git", "out", "Testing") and
                 (not p.name.startswith(".") or p.name == ".ci"))
compare("README.md, the layout's folders", set(folders), tracked)

for fault in faults:
    print(f"check-docs: {fault}", file=sys.stderr)
if faults:
    sys.exit(1)
print("check-docs: the README's and docs/' lists of options, tests, modules, files and folders "
      "match the tree")
