# SPDX-License-Identifier: Apache-2.0
"""Holds what the README and docs/ state about the tree to the tree itself.

Usage: python3 scripts/check-docs.py [ROOT]   (the CTest test docs_match_tree)

Each list below is read from the page and from the files that define it, and every difference is
named. Only the tree's sources are read, never a build folder, so it runs in a moment.
- Build options: the tables of README.md and docs/building.md against the CMake files' options and
  cache variables, with their defaults; the device-free tests that AVSYNC_MODEM_TESTS=OFF keeps,
  and those docs/testing.md names, against tests/CMakeLists.txt.
- Tests: docs/testing.md's table of suites against every test of the suite (the GoogleTest
  binaries and every add_test); its fuzzers and docs/benchmarks.md's benchmarks against the
  programs fuzz/ and bench/ build.
- The device build: the modules the README's "What avsync/Android.bp gives" names, and how many
  tests it says, against the build files; its list of Soong files against the tree's.
- Files: the README's table of avsync/src and its layout's folders against the tree; every path,
  file name and link that a page names is in the tree; every file of scripts/ is named on a page.
- The simulator: every option a page names is one the simulator takes (its option table,
  tools/SimOptions.cpp, which --help prints), and docs/simulator.md names each one it takes, with
  the options that need a parent and their parents; an option named after another program (a
  script, the example service, cmake, ctest, pkg-config) is that program's; a default stated
  beside an option is the program's own.
- CI: the stages the README and docs/testing.md list, in their order, against .ci/run; the
  package groups of scripts/deps.sh, every one installed by .ci/run and each list of what a group
  installs against the script; the JSON a run keeps, as docs/testing.md and
  scripts/check-artifacts.sh list it, against what the suite's simulator checks and bench.sh
  write, and every JSON file a page names against what the tree writes.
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


def walk_tree():
    """The tree's files. The build folders are never entered: the tests running beside this one
    make and remove folders there."""
    found = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = [name for name in subfolders if not name.startswith(("build", ".")) or
                         name == ".ci"]
        found += [Path(folder) / name for name in files]
    return sorted(found)


def build_files():
    """The tree's Android.bp files."""
    return [p.relative_to(root) for p in walk_tree() if p.name == "Android.bp"]


def cmake_files():
    """The tree's CMake files, the build folders never entered."""
    return [p.relative_to(root) for p in walk_tree() if p.name == "CMakeLists.txt" or
            p.suffix == ".cmake"]


def cmake_expanded(text):
    """Each line of the CMake text |text|, and a function that expands a template on it with the
    foreach() loops around the line and the string(TOLOWER) names set before it."""
    loops, lowered = [], {}
    for line in text.splitlines():
        line = line.strip()
        loop = re.match(r"foreach\((\w+)\s*([^)]*)", line)
        if loop:
            loops.append((loop.group(1), loop.group(2).split()))
        elif line.startswith("endforeach") and loops:
            loops.pop()
        lower = re.match(r"string\(TOLOWER (\S+) (\w+)\)", line)
        if lower:
            lowered[lower.group(2)] = lower.group(1)

        def expand(template, loops=list(loops), lowered=dict(lowered)):
            found, lower = [template], False
            for var, value in lowered.items():
                lower = lower or "${" + var + "}" in template
                found = [n.replace("${" + var + "}", value) for n in found]
            for var, items in loops:
                if any("${" + var + "}" in n for n in found):
                    found = [n.replace("${" + var + "}", item) for n in found for item in items]
            return [n.lower() if lower else n for n in found]

        yield line, expand


def ctest_names():
    """Every test that add_test() adds; the fixtures that set up and clean up aside."""
    names, fixtures = [], set()
    for cmake in cmake_files():
        for line, expand in cmake_expanded(read(cmake)):
            added = re.match(r"add_test\(NAME (\S+)", line)
            if added:
                names += expand(added.group(1))
            fixtures.update(re.findall(
                r"set_tests_properties\((\w+) PROPERTIES FIXTURES_(?:SETUP|CLEANUP)", line))
    return sorted(set(names) - fixtures)


def split_top(text):
    """|text| split at the commas outside strings, braces and parentheses."""
    parts, depth, quoted, start = [], 0, False, 0
    for i, c in enumerate(text):
        if quoted:
            quoted = c != '"' or text[i - 1] == "\\"
        elif c == '"':
            quoted = True
        elif c in "({<":
            depth += 1
        elif c in ")}>":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    parts.append(text[start:].strip())
    return parts


def cpp_rows(text, table):
    """The rows of the C++ option table that begins at |table|, each split into its fields: the
    rows that name an option (headings of the help start with nullptr)."""
    body = text[text.index(table):]
    body = body[body.index("{") + 1:]
    rows, depth, quoted, start = [], 0, False, None
    for i, c in enumerate(body):
        if quoted:
            quoted = c != '"' or body[i - 1] == "\\"
        elif c == '"':
            quoted = True
        elif c == "{":
            depth += 1
            if depth == 1:
                start = i + 1
        elif c == "}":
            if depth == 0:
                break
            depth -= 1
            if depth == 0:
                rows.append(split_top(body[start:i]))
    return [row for row in rows if row[0].startswith('"')]


def cpp_defaults(text, struct):
    """The fields of |struct| with the text of their initial values."""
    body = text[text.index(f"struct {struct} {{"):]
    body = body[:body.index("\n};")]
    return dict(re.findall(r"^\s+[\w:<>]+ (\w+) = ([^;]+);", body, re.M))


def sim_options():
    """The simulator's options (tools/SimOptions.cpp, the table --help prints) with their parent
    option and their default as the help shows it (None for none)."""
    source = read("tools/SimOptions.cpp")
    defaults = cpp_defaults(read("tools/SimOptions.h"), "Options")
    choices = {}
    for name, body in re.findall(r"std::vector<avsync_tools::Choice> (\w+) = \{(.*?)\};", source,
                                 re.S):
        choices[name] = re.findall(r'\{"([^"]+)", ([^{}]+?)\}', body)
    found = {}
    for row in cpp_rows(source, "kTable = {"):
        name = row[0].strip('"')
        field = re.fullmatch(r"&Options::(\w+)", row[2])
        parent = row[6].strip('"') if len(row) > 6 and row[6] != "nullptr" else None
        shown = len(row) <= 10 or row[10] != "false"
        default = defaults.get(field.group(1)) if field and shown and row[1] != "nullptr" else None
        if default is not None and len(row) > 7 and row[7].startswith("&"):
            default = next((c for c, value in choices[row[7][1:]] if default in value), default)
        elif default is not None and default.startswith("{"):
            default = ":".join(split_top(default.strip("{}")))
        elif default is not None and re.fullmatch(r"-?[\d.e]+", default):
            default = f"{float(default):g}"
        found[name] = (parent, default)
    return found


def service_options():
    """The example service's options with their defaults (examples/avsync_service.cpp)."""
    source = read("examples/avsync_service.cpp")
    defaults = cpp_defaults(source, "Options")
    found = {}
    for row in cpp_rows(source, "kTable = {"):
        field = re.fullmatch(r"&Options::(\w+)", row[2])
        default = defaults.get(field.group(1)) if field else None
        found[row[0].strip('"')] = (None, default and f"{float(default):g}")
    return found


def command_options():
    """The options of the tree's other programs that the pages name: each script's (its case
    patterns and tests), the example service's (its option table), and the few of the host's
    tools that the build pages show. run.sh and loaded-session.sh pass the rest to the simulator."""
    owners = {"cmake": {"--build", "--install", "--prefix"}, "ctest": {"--output-on-failure"},
              "pkg-config": {"--cflags", "--libs"}}
    for script in sorted((root / "scripts").glob("*.sh")):
        text = script.read_text()
        owners[script.name] = set(re.findall(r"^\s*(--[\w-]+)\)", text, re.M)) | set(
            re.findall(r'= (--[\w-]+) \]', text))
    owners["avsync_service"] = {"--" + row[0].strip('"') for row in cpp_rows(
        read("examples/avsync_service.cpp"), "kTable = {")}
    return owners


def sections(text):
    """The page's sections, each from its heading to the next."""
    return re.split(r"^(?=#+ )", text, flags=re.M)


def named_options(text):
    return re.finditer(r"(?<![\w-])--[a-z][\w-]*", text)


def braced(text):
    """|text| with its one {a,b} group expanded, as the shell expands it."""
    group = re.search(r"\{([^{}]*,[^{}]*)\}", text)
    if not group:
        return [text]
    return [text[:group.start()] + item + text[group.end():] for item in group.group(1).split(",")]


def stages(names):
    """The scripts of |names| that are CI's stages, as run: NAME.sh and its arguments."""
    found = []
    for name in names:
        stage = re.fullmatch(r"(?:bash )?(?:scripts/)?([\w-]+\.sh(?: [\w=.-]+)*)", name)
        if stage and not stage.group(1).startswith("deps.sh") and stage.group(1) not in found:
            found.append(stage.group(1))
    return found


def executables(folder):
    """The programs that |folder|/CMakeLists.txt builds."""
    found = []
    for line, expand in cmake_expanded(read(f"{folder}/CMakeLists.txt")):
        made = re.match(r"add_executable\((\S+)", line)
        if made:
            found += expand(made.group(1))
    return found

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

# The suites' table: every test of the suite, GoogleTest binaries and CTest's own.
suites = [name for row in table_rows(read("docs/testing.md"), "Suite") for name in ticked(row[0])]
compare("docs/testing.md, the suites' table", suites, pure + modem + ctest_names())
# Its paragraph on the host: the device-free tests, which run without the emulated modem.
host = section(read("docs/testing.md"), "## On the host")
listed = re.search(r"The device-free ones \(([^)]*)\)", host)
compare("docs/testing.md, the device-free tests on the host",
        ticked(listed.group(1)) if listed else [], pure)

# The device build's modules, as the README names them.
modules = {}
for bp in build_files():
    for kind, name in re.findall(r'^(\w+) \{\n    name: "([^"]+)"', read(bp), re.M):
        if kind != "cc_defaults":
            modules[name] = kind
gives = section(read("README.md"), "### What `avsync/Android.bp` gives")
named = [name for name in ticked(gives) if name in modules or re.fullmatch(
    r"(lib)?avsync\w*", name) and not name.endswith(".so") and "/" not in name]
compare("README.md, what avsync/Android.bp gives (the modules)", named,
        [name for name, kind in modules.items() if kind != "cc_binary"])

# How many device tests it says there are: the cc_test modules.
numbers = "zero one two three four five six seven eight nine ten eleven twelve".split()
cc_tests = [name for name, kind in modules.items() if kind == "cc_test"]
for count in re.findall(r"\b(?:all|the) (\w+) (?:tests?\b|run\b)", gives):
    if count in numbers and numbers.index(count) != len(cc_tests):
        faults.append(f"README.md, what avsync/Android.bp gives: says {count} tests, the build "
                      f"files have {len(cc_tests)} cc_test modules")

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

# The simulator's options: each one the pages name is one the program takes (an option named
# after a program in the same section is that program's), each one it takes is in
# docs/simulator.md, and a default stated beside an option (in its paragraph, after it) is its own.
sim = sim_options()
sim_names = {"--" + name for name in sim}
owners = command_options()
defaults = {"avsync_sim": sim, "avsync_service": service_options()}
program = re.compile(r"\b(cmake|ctest|pkg-config|avsync_sim|avsync_service|[\w-]+\.sh)\b")
paragraph_end = re.compile(r"\n\n|\n *- |\n\|")
stated_default = re.compile(r"\bdefault,? (?:`([^`-][^`]*)`|(-?\d[\d.:]*))")


def owner_of(page, part, at):
    """The program that the option at |at| of the section |part| belongs to, and what it takes."""
    said = [m.group(1) for m in program.finditer(part, 0, at)]
    owner = "avsync_sim" if page == "docs/simulator.md" else said[-1] if said else None
    if owner is None and page == "docs/steady-clock.md":  # the simulator's sessions
        owner = "avsync_sim"
    if owner == "avsync_sim":
        return owner, sim_names, "the simulator does not take"
    if owner in ("run.sh", "loaded-session.sh"):
        return "avsync_sim", owners[owner] | sim_names, f"neither {owner} nor the simulator takes"
    if owner in owners:
        return owner, owners[owner], f"{owner} does not take"
    return None, set().union(sim_names, *owners.values()), "no program of the tree takes"


pages = ["README.md"] + sorted(f"docs/{p.name}" for p in (root / "docs").glob("*.md"))
for page in pages:
    for part in sections(read(page)):
        for match in named_options(part):
            option = match.group(0)
            owner, takes, whose = owner_of(page, part, match.start())
            if option not in takes and page != "docs/simulator.md":  # compared whole below
                faults.append(f"{page}: names {option}, which {whose}")
        for match in stated_default.finditer(part):
            start = max([0] + [m.end() for m in paragraph_end.finditer(part, 0, match.start())])
            before = list(named_options(part[start:match.start()]))
            if not before:
                continue
            option = before[-1].group(0)
            owner = owner_of(page, part, start + before[-1].start())[0]
            value = match.group(1) or match.group(2)
            if owner in defaults and option[2:] in defaults[owner]:
                actual = defaults[owner][option[2:]][1]
                if actual != value:
                    faults.append(f"{page}: {option} defaults to {actual}, not {value}")
compare("docs/simulator.md, the simulator's options",
        {m.group(0) for m in named_options(read("docs/simulator.md"))}, sim_names)

# The options that need another: docs/simulator.md lists them (and a parent it names is theirs).
listing = re.search(r"A dependent option without its parent \(([^)]*)\)", read("docs/simulator.md"),
                    re.S)
dependents = {}
for item in re.split(r",|\bor\b", listing.group(1) if listing else ""):
    named = re.findall(r"`--([\w-]+)`", item)
    if named:
        dependents["--" + named[0]] = named[1] if len(named) > 1 else None
compare("docs/simulator.md, the options that need their parent", dependents,
        ["--" + name for name, (parent, _) in sim.items() if parent])
for name, parent in sorted(dependents.items()):
    if parent and name[2:] in sim and sim[name[2:]][0] != parent:
        faults.append(f"docs/simulator.md: {name} needs --{sim[name[2:]][0]}, not --{parent}")

# CI's stages: .ci/run's scripts in their order, as the README and docs/testing.md list them (the
# package install that comes first aside).
ci = stages(re.findall(r"^bash scripts/(.+?)\s*$", read(".ci/run"), re.M))
for page, heading in (("README.md", "## Continuous integration"),
                      ("docs/testing.md", "## Continuous integration")):
    listed = stages(ticked(section(read(page), heading)))
    compare(f"{page}, CI's stages", listed, ci)
    if set(listed) == set(ci) and listed != ci:
        faults.append(f"{page}, CI's stages: in the order {', '.join(listed)}; .ci/run runs "
                      f"{', '.join(ci)}")

# The package groups of scripts/deps.sh: .ci/run installs every one, and what a page says a group
# installs is that group's list.
deps = read("scripts/deps.sh")
groups = {name: set(re.findall(r"[\w.+:-]+", body.split("+=(")[1].split(")")[0]))
          for name, body in re.findall(r"^\s+(\w+)\) (packages\+=\(.*?\)) ;;", deps, re.M | re.S)}
ci_groups = re.search(r"^bash scripts/deps.sh (.*)$", read(".ci/run"), re.M)
compare(".ci/run, the package groups it installs", ci_groups.group(1).split() if ci_groups else [],
        groups)
for page in pages:
    for group, said in re.findall(r"`deps.sh (\w+)` [^.]*?\binstalls (.*?)\.\s", read(page), re.S):
        compare(f"{page}, the packages of deps.sh {group}", ticked(said), groups.get(group, ()))

# The JSON a CI run keeps: each that the suite's simulator checks and bench.sh write, as
# docs/testing.md and scripts/check-artifacts.sh (which fails on a missing one) list them; every
# JSON file a page names is one the tree writes.
kept = set()
for cmake in cmake_files():
    for line, expand in cmake_expanded(read(cmake)):
        for template in re.findall(r"\$\{(?:AVSYNC_SIM_)?ARTIFACTS\}/([\w${}]+\.json)", line):
            kept.update("build/artifacts/" + name for name in expand(template))
bench_sh = read("scripts/bench.sh")
kept.update("build-bench/artifacts/" + name
            for name in re.findall(r"\$artifacts/([\w]+\.json)", bench_sh))
written = set(kept)
for script in sorted((root / "scripts").glob("*.sh")):
    written.update(re.findall(r"(?<![\w/$-])(build[\w-]*/artifacts/[\w-]+\.json)",
                              script.read_text()))
json_path = re.compile(r"build[\w-]*/artifacts/[\w{},-]+\.json")
ci_section = section(read("docs/testing.md"), "## Continuous integration")
compare("docs/testing.md, the JSON a CI run keeps",
        [name for found in json_path.findall(ci_section) for name in braced(found)], kept)
expected = re.search(r"^expected=\((.*)\)$", read("scripts/check-artifacts.sh"), re.M)
checked = [name for word in (expected.group(1).split() if expected else []) for name in
           braced(word)]
checked += [name for word in re.findall(r"expected\+=\((.*)\)", read("scripts/check-artifacts.sh"))
            for part in word.split() for name in braced(part)]
compare("scripts/check-artifacts.sh, the JSON it requires", checked, kept)
for page in pages:
    for found in json_path.findall(read(page)):
        for name in braced(found):
            if name not in written:
                faults.append(f"{page}: names {name}, which nothing in the tree writes")

# The fuzzers and the benchmarks, as the pages that describe them name them.
fuzzing = section(read("docs/testing.md"), "## Sanitizers and fuzzing")
compare("docs/testing.md, the fuzzers",
        {name.split("/")[-1] for name in re.findall(r"[\w/-]*\b\w+_fuzzer\b", fuzzing)},
        [name for name in executables("fuzz") if name.endswith("_fuzzer")])
compare("docs/benchmarks.md, the benchmarks",
        set(re.findall(r"\bavsync_bench_\w+", read("docs/benchmarks.md"))),
        [name for name in executables("bench") if name.startswith("avsync_bench_")])

# The Soong files, as the README's layout lists them.
soong = re.search(r"^The Soong files: (.*?)(?:\n\n|\Z)", read("README.md"), re.M | re.S)
compare("README.md, the Soong files",
        [name for name in ticked(soong.group(1) if soong else "")
         if name.endswith(("Android.bp", "TEST_MAPPING"))],
        [str(p.relative_to(root)) for p in walk_tree() if p.name in ("Android.bp", "TEST_MAPPING")])

# Every file or folder of the tree a page names (in code or by a link) is there, and every file of
# scripts/ is named on a page.
tree = walk_tree()
paths = {str(p.relative_to(root)) for p in tree}
paths |= {str(folder) for p in paths for folder in Path(p).parents if str(folder) != "."}
file_names = {p.name for p in tree}
tops = {p.split("/")[0] for p in paths}
said = ""
for page in pages:
    text = read(page)
    said += text
    for name in ticked(re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)):
        name = name.rstrip("/")
        if name.split("/")[0] in tops and "/" in name and not re.search(r"[\s*{$]", name):
            if name not in paths:
                faults.append(f"{page}: names {name}, which the tree does not have")
        elif "/" not in name and re.fullmatch(
                r"[\w.-]+\.(cpp|h|cmake|sh|py|json|bp|md|supp|symbols|abi|map|png|txt)", name):
            if name not in file_names:
                faults.append(f"{page}: names the file {name}, which the tree does not have")
    for link in re.findall(r"\]\(([^)#\s:]+)(?:#[^)]*)?\)", text):
        target = os.path.normpath(Path(page).parent / link)
        if target not in paths:
            faults.append(f"{page}: links to {link}, which the tree does not have")
for script in sorted(p.name for p in (root / "scripts").iterdir() if p.is_file()):
    if not re.search(rf"(?<![\w-]){re.escape(script)}\b", said):
        faults.append(f"scripts/{script} is named on no page")

for fault in faults:
    print(f"check-docs: {fault}", file=sys.stderr)
if faults:
    sys.exit(1)
print("check-docs: the README's and docs/' lists of options, defaults, tests, modules, files, "
      "CI's stages and artifacts match the tree")
