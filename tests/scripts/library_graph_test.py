#!/usr/bin/env python3
"""The library graph check against planted back calls between the parts of one
library: a call or an include from a part into a part listed above it fails
the check, naming both parts; the same code with the parts listed the other
way round, or joined into one part, passes.

Two kinds of scratch tree: a small library of two parts compiled here (a call
is seen in the symbols of the archive), and copies of the real src/ checked
against the real build's archives: one with a planted include, one with a
planted call compiled into a copy of its library's archive.

usage: library_graph_test.py <checker> <c++ compiler> <ar> <nm> <build>/library_graph.txt <source dir>
"""
import os
import shutil
import subprocess
import sys
import tempfile

# A library `kelo_demo` of two folders: low/ and high/.
HIGH_H = 'struct HighType { int v; };\nint high_fn();\n'
HIGH_CPP = '#include "high/high.h"\nint high_fn() { return 2; }\n'
LOW_CALLS = 'int high_fn();\nint low_fn() { return high_fn() + 1; }\n'
LOW_INCLUDES = '#include "high/high.h"\nint low_size() { return sizeof(HighType); }\n'
LOW_ALONE = 'int low_fn() { return 1; }\n'

# (name, low.cpp, parts bottom first, the check fails, what its report names)
CASES = [
    ('call into a part listed above', LOW_CALLS, 'src/low/,src/high/', True,
     'BACK CALL in kelo_demo: low -> high (listed above it)'),
    ('include of a part listed above', LOW_INCLUDES, 'src/low/,src/high/', True,
     'BACK INCLUDE in kelo_demo: src/low/low.cpp:1 (low) includes high/high.h (high, listed above it)'),
    ('the same call with the parts the other way round', LOW_CALLS, 'src/high/,src/low/', False, None),
    ('the same call inside one joined part', LOW_CALLS, 'src/low/+src/high/', False, None),
    ('no call between the parts', LOW_ALONE, 'src/low/,src/high/', False, None),
]


def run(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def demo_library(scratch, cxx, ar, low_cpp, dirs):
    """Writes, compiles and archives the two-part library; returns its graph file."""
    src = os.path.join(scratch, 'src')
    files = {'high/high.h': HIGH_H, 'high/high.cpp': HIGH_CPP, 'low/low.cpp': low_cpp}
    objects = []
    for rel, text in files.items():
        path = os.path.join(src, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as f:
            f.write(text)
        if rel.endswith('.cpp'):
            # Objects are named as CMake names them: the source's name with ".o".
            obj = os.path.join(scratch, os.path.basename(rel) + '.o')
            rc, out = run([cxx, '-c', '-I', src, path, '-o', obj])
            if rc != 0:
                raise RuntimeError(f'compiling {rel} failed:\n{out}')
            objects.append(obj)
    archive = os.path.join(scratch, 'libkelo_demo.a')
    if os.path.exists(archive):
        os.remove(archive)
    rc, out = run([ar, 'qc', archive] + objects)
    if rc != 0:
        raise RuntimeError(f'archiving failed:\n{out}')
    graph = os.path.join(scratch, 'library_graph.txt')
    with open(graph, 'w') as f:
        f.write(f'kelo_demo|{archive}|||{dirs}\n')
    return graph, src


def planted_call_in_real_tree(checker, cxx, ar, nm, real_graph, real_src):
    """The log front end (debug/) sits below the thread and clock helpers
    (runtime/) in kelo_runtime: a call from it into a helper, planted in a
    scratch copy of src/ and compiled into a copy of the real archive, fails."""
    with tempfile.TemporaryDirectory() as scratch:
        src = os.path.join(scratch, 'src')
        shutil.copytree(real_src, src)
        planted = os.path.join(src, 'debug', 'log_ring.cpp')
        with open(planted, 'a') as f:
            f.write('int sleep_us(int64_t us);\nvoid planted_pause() { sleep_us(1); }\n')
        obj = os.path.join(scratch, 'log_ring.cpp.o')
        rc, out = run([cxx, '-std=c++20', '-c', '-I', src, planted, '-o', obj])
        if rc != 0:
            print(f'FAIL: compiling the planted call failed:\n{out}')
            return 1
        rows = []
        for line in open(real_graph):
            fields = line.rstrip('\n').split('|')
            if fields[0] == 'kelo_runtime':
                archive = os.path.join(scratch, os.path.basename(fields[1]))
                shutil.copyfile(fields[1], archive)
                rc, out = run([ar, 'r', archive, obj])  # replaces the member of the same name
                if rc != 0:
                    print(f'FAIL: archiving the planted call failed:\n{out}')
                    return 1
                fields[1] = archive
            rows.append('|'.join(fields))
        graph = os.path.join(scratch, 'library_graph.txt')
        with open(graph, 'w') as f:
            f.write('\n'.join(rows) + '\n')
        rc, out = run([sys.executable, checker, graph, src, nm])
    wanted = ['BACK CALL in kelo_runtime: debug -> runtime (listed above it)',
              'log_ring.cpp.o -> rt_helpers.cpp.o: sleep_us(long)']
    if rc == 0 or any(w not in out for w in wanted):
        print(f'FAIL: planted call in a copy of src/: exit {rc}, expected a failure naming: {wanted}\n{out}')
        return 1
    return 0


def main():
    checker, cxx, ar, nm, real_graph, real_src = sys.argv[1:7]
    failures = 0
    for name, low_cpp, dirs, fails, message in CASES:
        with tempfile.TemporaryDirectory() as scratch:
            graph, src = demo_library(scratch, cxx, ar, low_cpp, dirs)
            rc, out = run([sys.executable, checker, graph, src, nm])
        ok = (rc != 0) == fails and (message is None or message in out)
        if not ok:
            failures += 1
            print(f'FAIL: {name}: exit {rc}, expected {"a failure" if fails else "a pass"}'
                  f'{" naming: " + message if message else ""}\n{out}')

    # The real tree: the composition root's steps may not include the table
    # that assembles through them.
    with tempfile.TemporaryDirectory() as scratch:
        src = os.path.join(scratch, 'src')
        shutil.copytree(real_src, src)
        with open(os.path.join(src, 'rproc_hooks.cpp'), 'a') as f:
            f.write('#include "rproc_manager.h"\n')
        rc, out = run([sys.executable, checker, real_graph, src, nm])
    message = 'BACK INCLUDE in kelo_assembly: src/rproc_hooks.cpp:'
    if rc == 0 or message not in out or 'includes rproc_manager.h (rproc_manager, listed above it)' not in out:
        failures += 1
        print(f'FAIL: planted include in a copy of src/: exit {rc}, expected a failure naming: {message}\n{out}')

    failures += planted_call_in_real_tree(checker, cxx, ar, nm, real_graph, real_src)

    print(f'{len(CASES) + 2 - failures} passed, {failures} failed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
