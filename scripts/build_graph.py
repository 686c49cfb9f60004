"""The project's packages as its CMakeLists.txt files declare them, for the checks beside this file.

A folder with a CMakeLists.txt is a unit: it owns its files and those of its sub-folders that have
no CMakeLists.txt of their own. Each file of a unit belongs to one target: a test file to the
unit's test program, a file a target names as its source to that target, any other file to the
unit's library (or, in a folder of programs such as bench/, to all of the unit's targets at once).
A target's dependencies are what it names in DEPS, TEST_DEPS and target_link_libraries; only the
project's own targets count, and those of the libraries it depends on are inherited unless they
were linked PRIVATE.

    graph = BuildGraph.load(root)
    graph.unit_of("zarn-core/task/chan.h").library.name   # "zarn_core"
    graph.reachable("zarn_agents_common")                  # every target it may use
"""
import pathlib
import re

COMMAND = re.compile(r"^\s*([A-Za-z_][A-Za-z0-9_]*)\s*\(", re.M)
WORD = re.compile(r'"(?:\\.|[^"\\])*"|[^\s()"]+')
SOURCE = (".h", ".cpp")
SKIPPED_DIRS = {"build", ".git"}


def commands(text):
    """Yields (name, arguments) for each command of a CMake file, comments left out."""
    text = re.sub(r"#[^\n]*", "", text)
    for m in COMMAND.finditer(text):
        depth, i = 1, m.end()
        while depth and i < len(text):
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        args = [w.strip('"') for w in WORD.findall(text[m.end():i - 1])]
        yield m.group(1), args


def sections(args, keywords):
    """Splits arguments after the first at the given keywords: {keyword or "": [values]}."""
    out, key = {"": []}, ""
    for a in args[1:]:
        if a in keywords:
            key = a
            out.setdefault(key, [])
        else:
            out[key].append(a)
    return out


class Target:
    def __init__(self, name, unit, kind):
        self.name, self.unit, self.kind = name, unit, kind
        self.public = []   # dependencies its users inherit
        self.private = []  # dependencies of its own only
        self.sources = []  # files it names, relative to the root


class Unit:
    """The folder of one CMakeLists.txt and what it builds."""

    def __init__(self, folder):
        self.folder = folder  # relative to the root, "" for the root itself
        self.targets = {}
        self.library = None   # the target its own files build, if any
        self.tests = None     # the test program of its *_test.cpp files, if any
        self.subdirectories = []  # as listed, relative to the root

    def target_of(self, rel):
        """The targets a file of this unit belongs to."""
        if rel.endswith("_test.cpp") and self.tests:
            return [self.tests]
        twin = rel[:-2] + ".cpp" if rel.endswith(".h") else rel  # a header goes with its source file
        named = [t for t in self.targets.values() if rel in t.sources or twin in t.sources]
        if named:
            return named
        if self.library:
            return [self.library]
        return list(self.targets.values())


class BuildGraph:
    def __init__(self, root):
        self.root = root
        self.units = {}
        self.targets = {}

    @classmethod
    def load(cls, root):
        graph = cls(root)
        for cm in sorted(root.rglob("CMakeLists.txt")):
            rel = cm.relative_to(root)
            if SKIPPED_DIRS.intersection(rel.parts):
                continue
            folder = rel.parent.as_posix()
            unit = graph.units[folder if folder != "." else ""] = Unit(folder if folder != "." else "")
            graph._read(unit, cm.read_text())
        return graph

    def _add(self, unit, name, kind):
        target = self.targets[name] = unit.targets[name] = Target(name, unit, kind)
        return target

    def _programs(self, unit):
        """The stand-in for the targets a loop makes, one per file (their names are variables)."""
        name = "(" + unit.folder + ")"
        return unit.targets.get(name) or self._add(unit, name, "program")

    def _read(self, unit, text):
        here = unit.folder + "/" if unit.folder else ""
        variables = {}
        for name, args in commands(text):
            args = [w for a in args for w in self._expand(a, variables).split(";") if w]
            if not args:
                continue
            if name == "set":
                variables[args[0]] = ";".join(args[1:])
            elif name == "bm_libraries_below":
                variables[args[0]] = "@below:" + unit.folder
            elif name == "bm_library":
                s = sections(args, {"DEPS", "TEST_DEPS"})
                unit.library = self._add(unit, args[0], "library")
                unit.library.public += s.get("DEPS", [])
                unit.tests = self._add(unit, args[0] + "_tests", "tests")
                unit.tests.private += [args[0]] + s.get("TEST_DEPS", [])
            elif name == "bm_tests":
                s = sections(args, {"DEPS", "PER_SUITE"})
                unit.tests = self._add(unit, args[0] + "_tests", "tests")
                unit.tests.private += s.get("DEPS", [])
            elif name in ("add_library", "add_executable", "bm_benchmark"):
                s = sections(args, {"SOURCES", "DEPS", "STATIC", "INTERFACE", "OBJECT"})
                if "$" in args[0]:
                    self._programs(unit).private += s.get("DEPS", [])
                    continue
                target = self._add(unit, args[0], "library" if name == "add_library" else "program")
                files = s.get("", []) + s.get("SOURCES", []) + s.get("STATIC", [])
                target.sources = [here + f for f in files if f.endswith(SOURCE) and "$" not in f]
                target.private += s.get("DEPS", [])
                if name == "add_library" and unit.library is None and not target.sources:
                    unit.library = target  # its sources are the folder's own files
            elif name == "target_link_libraries":
                target = unit.targets.get(args[0]) or self._programs(unit)
                s = sections(args, {"PUBLIC", "PRIVATE", "INTERFACE"})
                target.public += s.get("", []) + s.get("PUBLIC", []) + s.get("INTERFACE", [])
                target.private += s.get("PRIVATE", [])
            elif name == "add_subdirectory" and "$" in args[0]:  # a loop over the folder's packages
                unit.subdirectories += self._later_packages(unit.folder)
            elif name == "add_subdirectory":
                unit.subdirectories.append(here + args[0])
        if unit.library is None and "(" + unit.folder + ")" in unit.targets:
            unit.library = unit.targets["(" + unit.folder + ")"]

    @staticmethod
    def _expand(arg, variables):
        return re.sub(r"\$\{(\w+)\}", lambda m: variables.get(m.group(1), m.group(0)), arg)

    def libraries_below(self, folder):
        """The libraries of the units below `folder`, as bm_libraries_below gives them."""
        return sorted(u.library.name for u in self.units.values()
                      if u.folder.startswith(folder + "/") and u.library is not None and u.library.kind == "library")

    def dependencies(self, target, private=True):
        """The project targets `target` names, PRIVATE ones only when `private`."""
        out = []
        for d in target.public + (target.private if private else []):
            if d.startswith("@below:"):
                out += self.libraries_below(d[len("@below:"):])
            elif d in self.targets:
                out.append(d)
        return out

    def reachable(self, name):
        """`name` and every project target it may use: what it names itself and, from there on,
        what each of those passes on."""
        seen = {name}
        todo = self.dependencies(self.targets[name])
        while todo:
            d = todo.pop()
            if d not in seen:
                seen.add(d)
                todo += self.dependencies(self.targets[d], private=False)
        return seen

    def unit_of(self, rel):
        """The unit that owns the file or folder `rel` (relative to the root), or None."""
        parts = rel.split("/")
        for n in range(len(parts), 0, -1):
            unit = self.units.get("/".join(parts[:n]))
            if unit is not None:
                return unit
        return None

    def _later_packages(self, folder):
        """The sub-folders of `folder` with a CMakeLists.txt of their own and none between, found on
        the disk (the units below `folder` are not loaded yet)."""
        below = sorted(cm.parent for cm in (self.root / folder).glob("*/**/CMakeLists.txt"))
        out = []
        for d in below:
            rel = d.relative_to(self.root).as_posix()
            if not any(rel.startswith(o + "/") for o in out):
                out.append(rel)
        return out

    def source_files(self):
        """Every .h and .cpp file of the project, relative to the root, with its unit."""
        for f in sorted(self.root.rglob("*")):
            rel = f.relative_to(self.root)
            if f.suffix in SOURCE and not SKIPPED_DIRS.intersection(rel.parts):
                yield rel.as_posix(), self.unit_of(rel.parent.as_posix()) if rel.parent.as_posix() != "." else None
