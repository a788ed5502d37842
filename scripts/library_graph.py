#!/usr/bin/env python3
"""Prints the controller's library graph and fails on a call that runs up it.

usage: library_graph.py <build>/library_graph.txt <source dir> [nm]

Each line of the graph file (written by CMake) is
    library|archive|declared deps|(unused)|source folders
in chain order, bottom first. For every object of every archive the script
resolves its undefined symbols against the other archives and reports the
libraries each library really calls. A call into a library that is not
below it (reachable through the declared dependencies) fails the check,
naming caller and symbol.
The same holds for the headers a library's sources include: a header of a
library above (even one of types only) fails the check.

Inside a library the same rule holds between its parts: the source folders
(src/<folder>/) and single source files (src/<name>.cpp with its header) of a
library are listed bottom first, and a part may call, or include a header of,
only parts listed before it.
"""
import collections
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_graph(path):
    libs = []
    for line in open(path):
        line = line.strip()
        if not line:
            continue
        name, archive, deps, upward, dirs = line.split("|")
        split = lambda s: [x for x in s.split(",") if x]
        libs.append((name, archive, split(deps), split(upward), split(dirs)))
    return libs


def symbols(nm, archive):
    """(defined: symbol -> object, undefined: object -> [symbols])"""
    out = subprocess.run([nm, "-A", archive], capture_output=True, text=True, check=True).stdout
    defined, undefined = {}, collections.defaultdict(list)
    for line in out.splitlines():
        # "<archive>:<object>:<address> <type> <symbol>" or "<archive>:<object>:<spaces> U <symbol>"
        head, _, rest = line.rpartition(":")
        obj = head.split(":")[-1]
        parts = rest.split()
        if len(parts) < 2:
            continue
        kind, sym = parts[-2], parts[-1]
        if kind == "U":
            undefined[obj].append(sym)
        elif kind not in "wNn-?":
            defined.setdefault(sym, obj)
    return defined, undefined


def part_of(path):
    """The part of a library a path relative to src/ belongs to: its top folder, or for a
    file directly in src/ its name without extension (a source and its header are one part)."""
    return path.split("/")[0] if "/" in path else os.path.splitext(path)[0]


def library_of(path, folders):
    """The library of a path relative to src/, or None outside every library."""
    return folders.get(part_of(path))


def includes(src, folders):
    """(library, file, line, included header, header's library) for every quoted include of src/."""
    for root, _, files in os.walk(src):
        for name in sorted(files):
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            lib = library_of(rel, folders)
            if lib is None:
                continue
            with open(path, errors="replace") as f:
                for n, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    inc = m.group(1)
                    if not os.path.exists(os.path.join(src, inc)):
                        inc = os.path.relpath(os.path.join(os.path.dirname(path), inc), src)
                        if not os.path.exists(os.path.join(src, inc)):
                            continue
                    target = library_of(inc, folders)
                    if target is not None:
                        yield lib, rel, n, inc, target


def demangle(sym):
    r = subprocess.run(["c++filt", sym], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else sym


def main():
    graph = read_graph(sys.argv[1])
    src = sys.argv[2]
    nm = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else "nm"
    folders = {}  # part -> library
    rank = {}     # part -> its place in its library, bottom first
    for name, _, _, _, dirs in graph:
        for i, entry in enumerate(dirs):
            part = part_of(entry[len("src/"):].rstrip("/"))
            folders[part] = name
            rank[part] = i
    part_of_object = {}  # object name in an archive -> part
    for root, _, files in os.walk(src):
        for f in files:
            if f.endswith(".cpp"):
                part = part_of(os.path.relpath(os.path.join(root, f), src))
                if part in folders:
                    part_of_object[f + ".o"] = part
    order = [g[0] for g in graph]
    deps = {g[0]: g[2] for g in graph}

    def below(lib):
        seen, todo = set(), list(deps[lib])
        while todo:
            d = todo.pop()
            if d not in seen:
                seen.add(d)
                todo.extend(deps[d])
        return seen

    tables = {g[0]: symbols(nm, g[1]) for g in graph}
    owner = {}
    for lib in order:
        for sym, obj in tables[lib][0].items():
            owner.setdefault(sym, (lib, obj))

    calls = collections.defaultdict(lambda: collections.defaultdict(list))
    back_calls = collections.defaultdict(list)  # (library, caller part, called part) -> calls
    for lib in order:
        for obj, syms in tables[lib][1].items():
            for sym in syms:
                if sym not in owner:
                    continue
                target, tobj = owner[sym]
                if target != lib:
                    calls[lib][target].append((obj, tobj, sym))
                    continue
                cpart, tpart = part_of_object.get(obj), part_of_object.get(tobj)
                if cpart and tpart and rank[tpart] > rank[cpart]:
                    back_calls[(lib, cpart, tpart)].append((obj, tobj, sym))

    print("library graph, bottom first (declared direct dependencies; libraries really called):")
    failures = 0
    for name, _, declared, _, dirs in graph:
        called = sorted(calls[name], key=order.index)
        print(f"  {name:15} -> {', '.join(declared) or '(none)'}")
        print(f"  {'':15}    sources: {' '.join(dirs)}")
        print(f"  {'':15}    calls:   {', '.join(called) or '(none)'}")
        allowed = below(name)
        for target in called:
            if target in allowed:
                continue
            failures += 1
            print(f"  {'':15}    UPWARD CALL: {name} -> {target}")
            for obj, tobj, sym in sorted(set(calls[name][target])):
                print(f"  {'':15}      {obj} -> {tobj}: {demangle(sym)}")
    for (lib, cpart, tpart), found in sorted(back_calls.items()):
        failures += 1
        print(f"  BACK CALL in {lib}: {cpart} -> {tpart} (listed above it)")
        for obj, tobj, sym in sorted(set(found)):
            print(f"      {obj} -> {tobj}: {demangle(sym)}")
    for lib, rel, n, inc, target in includes(src, folders):
        if target == lib:
            cpart, tpart = part_of(rel), part_of(inc)
            if rank[tpart] > rank[cpart]:
                failures += 1
                print(f"  BACK INCLUDE in {lib}: src/{rel}:{n} ({cpart}) includes {inc} ({tpart}, listed above it)")
            continue
        if target in below(lib):
            continue
        failures += 1
        print(f"  UPWARD INCLUDE: src/{rel}:{n} ({lib}) includes {inc} ({target})")
    if failures:
        print(f"{failures} upward dependencies: a lower library (or a lower part of one library) "
              "calls a higher one; move the function down, pass the collaborator as a parameter, "
              "or route the call through a seam (src/seam/seam.h)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
