#!/usr/bin/env python3
"""Checks the map in README.md's Layout section from each subsystem to its folders, namespaces and
build targets against the code and the CMakeLists.txt files, so that the map cannot drift:

- every folder of a library's code outside tests/, bench/ and fuzz/ has a row, and every row's
  folder is one;
- the folder's files open its namespace and no other (nested namespaces inside it, and blocks that
  only declare another package's types, are fine), no two folders share a namespace, and a
  folder inside another folder of code nests its namespace in that folder's;
- the target is the library that builds the folder's files (scripts/build_graph.py);
- every folder of the table of folders, and every place named in the table of package names that
  are no folder here, exists.

Run by hand from anywhere: scripts/check_names.py prints each mismatch and exits 1 when there is
one; scripts/check_names.py --list prints what the code says: folder, namespaces, target.
"""
import collections
import pathlib
import re
import sys

from build_graph import BuildGraph

UNMAPPED = ("tests/", "bench/", "fuzz/")  # test helpers open the namespaces of what they test
TOKEN = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\''
    r"|^[ \t]*#(?:\\\n|[^\n])*|\bnamespace\s+(?P<name>[A-Za-z_][\w:]*)\s*\{|\bnamespace\s*\{|[{}]"
    r"|\b[A-Z][A-Z0-9_]*_(?:BEGIN|END)_NAMESPACE\b", re.S | re.M)  # a library's own namespace macros
FORWARD = re.compile(r"^(?:\s*(?:class|struct|enum(?:\s+class)?)\s+\w+(?:\s*:\s*[\w:]+)?\s*;)*\s*$")
ROW = re.compile(r"^\|(.*)\|\s*$")
CODE = re.compile(r"`([^`]+)`")


def file_scope_namespaces(text):
    """The named namespaces a file opens at file scope, leaving out blocks that only declare
    types ahead (class X; and the like) and what stands inside another library's namespace
    macros (FMT_BEGIN_NAMESPACE ... FMT_END_NAMESPACE)."""
    out, depth, top = [], 0, None  # top: the name and body start of the file-scope namespace open
    for m in TOKEN.finditer(text):
        t = m.group(0)
        if t.endswith("_BEGIN_NAMESPACE"):  # another library's namespace, opened by its macro
            depth += 1
        elif t.endswith("_END_NAMESPACE"):
            depth -= 1
        elif t.startswith("namespace") or t == "{":
            if depth == 0 and t.startswith("namespace"):
                top = (m.group("name"), m.end())
            depth += 1
        elif t == "}" and depth:
            depth -= 1
            if depth == 0 and top:
                name, begin = top
                body = re.sub(r"//[^\n]*|/\*.*?\*/", "", text[begin:m.start()], flags=re.S)
                if name and not FORWARD.match(body):
                    out.append(name)
                top = None
    return out


def code_namespaces(graph):
    """{folder: {namespace: files}} for every folder of a library's code outside the unmapped ones."""
    out = collections.defaultdict(lambda: collections.defaultdict(list))
    for rel, unit in graph.source_files():
        folder = rel.rsplit("/", 1)[0] if "/" in rel else ""
        if unit is None or unit.library is None or (folder + "/").startswith(UNMAPPED):
            continue  # a folder of programs only, or of tests
        names = file_scope_namespaces((graph.root / rel).read_text(errors="replace"))
        for name in names:
            out[folder][name].append(rel)
    return out


def tables(readme):
    """The tables of the Layout section: (header cells, rows of cells), and the number of each line
    that looks like a table row but belongs to no table (one with a header and a separator)."""
    section = readme.split("\n## Layout", 1)[1].split("\n## ", 1)[0]
    first = readme[:readme.index(section)].count("\n") + 1
    found, stray, block = [], [], []
    for number, line in enumerate(section.splitlines() + [""], first):
        if m := ROW.match(line):
            block.append((number, [c.strip() for c in m.group(1).split("|")]))
            continue
        if len(block) >= 2 and set("".join(block[1][1])) <= set("-: "):
            found.append((block[0][1], [cells for _, cells in block[2:]]))
        else:
            stray += [n for n, _ in block]
        block = []
    return found, stray


def one(cell):
    names = CODE.findall(cell)
    return names[0].rstrip("/") if len(names) == 1 else None


def check(graph, readme):
    code = code_namespaces(graph)
    faults = []
    mapped = {}  # folder: (namespace, target)
    places = []
    found, stray = tables(readme)
    faults += [f"README.md:{n}: a table row outside a table with a header" for n in stray]
    for header, rows in found:
        if header[:4] == ["subsystem", "folder", "namespace", "target"]:
            for cells in rows:
                folder, namespace, target = (one(c) for c in cells[1:4])
                if not cells[0] or None in (folder, namespace, target):
                    faults.append(f"README.md: a row needs a subsystem and one `folder`, `namespace` and `target`: {cells}")
                elif mapped.setdefault(folder, (namespace, target)) != (namespace, target):
                    faults.append(f"README.md: {folder} is mapped to {mapped[folder]} and to {(namespace, target)}")
        elif header[:2] == ["package", "where it lives"]:
            places += [p.rstrip("/") for cells in rows for p in CODE.findall(cells[1]) if "/" in p]
        elif header[:2] == ["folder", "what it holds"]:
            places += [p.rstrip("/") for cells in rows for p in CODE.findall(cells[0])]
    if not mapped:
        faults.append("README.md: no table | subsystem | folder | namespace | target | in the Layout section")

    owners = collections.defaultdict(list)
    for folder, (namespace, _) in mapped.items():
        owners[namespace].append(folder)
    for namespace, folders in owners.items():
        if len(folders) > 1:
            faults.append(f"README.md: {', '.join(folders)} share the namespace {namespace}")
    for folder in sorted(set(code) - set(mapped)):
        faults.append(f"README.md: {folder} has no row (its namespaces: {', '.join(code[folder]) or 'none'})")
    for folder, (namespace, target) in sorted(mapped.items()):
        if folder not in code:
            faults.append(f"README.md: {folder} is no folder of code")
            continue
        unit = graph.unit_of(folder)
        if unit.library is None or unit.library.name != target:
            faults.append(f"README.md: {folder} is built by {unit.library.name if unit.library else 'no library'}, "
                          f"not {target}")
        for name, files in code[folder].items():
            # A name belongs to the folder whose namespace is the longest that contains it.
            owner = max((n for n in owners if name == n or name.startswith(n + "::")), key=len, default=None)
            if owner != namespace:
                faults.append(f"{files[0]}: opens namespace {name}, but the namespace of {folder} is {namespace}")
        parent = next((p for p in parents(folder) if p in mapped), None)
        if parent and not namespace.startswith(mapped[parent][0] + "::"):
            faults.append(f"README.md: {folder} is inside {parent}, so its namespace nests in {mapped[parent][0]}, "
                          f"not {namespace}")
    for place in places:
        if not (graph.root / place).exists():
            faults.append(f"README.md: {place} does not exist")
    return faults


def parents(folder):
    parts = folder.split("/")
    return ["/".join(parts[:n]) for n in range(len(parts) - 1, 0, -1)]


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    graph = BuildGraph.load(root)
    if sys.argv[1:] == ["--list"]:
        for folder, names in sorted(code_namespaces(graph).items()):
            unit = graph.unit_of(folder)
            print(f"{folder}\t{' '.join(names)}\t{unit.library.name if unit.library else ''}")
        return 0
    faults = check(graph, (root / "README.md").read_text())
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
