#!/usr/bin/env python3
"""Checks that includes go one way: a file includes only its own package and the packages its
target depends on, as the CMakeLists.txt files declare them (DEPS, TEST_DEPS,
target_link_libraries; see scripts/build_graph.py). Also checks that every list of
sub-folders a CMakeLists.txt adds lists each one after those it depends on, so that the lists
read lowest first.

Run by hand from anywhere: scripts/check_layers.py. Prints each include its target may not
reach, and each sub-folder listed before one it depends on, and exits 1 when there is one.
A package's fake_*.h header, which only test programs include, may also reach what the
package's tests depend on. Files outside every CMake folder, and the fuzzers (fuzz/, which
compile the sources they exercise themselves), are programs at the top and may include anything.
"""
import pathlib
import re
import sys

from build_graph import BuildGraph

INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)


def include_faults(graph):
    for rel, unit in graph.source_files():
        if unit is None:
            continue
        if rel.startswith("fuzz/"):
            continue  # the fuzzers compile the sources they exercise themselves (fuzz/CMakeLists.txt)
        mine = unit.target_of(rel)
        if rel.rsplit("/", 1)[-1].startswith("fake_") and unit.tests:
            mine = mine + [unit.tests]  # a package's fake for tests is built only into test programs
        reach = set().union(*(graph.reachable(t.name) for t in mine))
        for inc in INCLUDE.findall((graph.root / rel).read_text(errors="replace")):
            if not (graph.root / inc).is_file():
                continue  # a system or generated header
            owner = graph.unit_of(pathlib.PurePosixPath(inc).parent.as_posix())
            if owner is None or owner is unit and unit.library in mine:
                continue
            theirs = owner.target_of(inc)
            if not any(t.name in reach for t in theirs):
                yield (f"{rel}: includes {inc}, but {'/'.join(t.name for t in mine)} does not depend on "
                       f"{'/'.join(t.name for t in theirs)}")


def added_targets(graph, folder):
    """The targets that adding `folder` defines: its own and those of the sub-folders it adds."""
    unit = graph.units[folder]
    out = set(unit.targets)
    for sub in unit.subdirectories:
        out |= added_targets(graph, sub)
    return out


def order_faults(graph):
    for unit in graph.units.values():
        listed = [d for d in unit.subdirectories if d in graph.units]
        for i, earlier in enumerate(listed):
            # Test programs may use what comes later (the shared test support, for one).
            built = [t for t in added_targets(graph, earlier) if graph.targets[t].kind != "tests"]
            needs = set().union(*(graph.reachable(t) for t in built))
            for later in listed[i + 1:]:
                if common := needs & added_targets(graph, later):
                    yield (f"{unit.folder or '.'}/CMakeLists.txt: {earlier} is listed before {later}, "
                           f"which it depends on ({', '.join(sorted(common))})")


def main():
    graph = BuildGraph.load(pathlib.Path(__file__).resolve().parent.parent)
    faults = list(include_faults(graph)) + list(order_faults(graph))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
