#!/usr/bin/env python3
"""The stdio check against scratch copies of src/ with a planted write to a
standard stream: each plant fails the check, naming the file; a plant inside a
comment or a string does not.

usage: stdio_check_test.py <source dir> <allow-list> <checker>
"""
import os
import shutil
import subprocess
import sys
import tempfile

# Writes to a standard stream, each planted at the end of a file of its own:
# the check must fail and name every one of these files.
WRITES = [
    ('src/motor/motor_proc.cpp', 'void planted() { printf("late\\n"); }\n'),
    ('src/step/step_proc.cpp', 'void planted() { std::fprintf(stderr, "x %d\\n", 1); }\n'),
    ('src/task/task_feedback.cpp', 'void planted() { fputs("x", stdout); }\n'),
    ('src/online/traj_record.cpp', 'void planted() { std::cerr << "x"; }\n'),
    ('src/interface/intf_reply.cpp', 'void planted() { ::write(2, "x", 1); }\n'),
    # An allowed file may not grow another call.
    ('src/start_up.cpp', 'void planted() { fprintf(stderr, "x"); }\n'),
]
# Not writes to a standard stream: a comment, a string, a file stream,
# the logging front end. The check must pass.
NOT_WRITES = [
    ('src/motor/motor_proc.cpp', '// printf("old way\\n");\nstatic const char* planted = "printf(x)";\n'),
    ('src/inifile/inifile.cpp', 'void planted(FILE* f) { fprintf(f, "k=v\\n"); }\n'),
    ('src/task/task_feedback.cpp', 'void planted() { stderr_printf("x\\n"); log_printf("y\\n"); }\n'),
]


def run_check(checker, src, allow):
    r = subprocess.run([sys.executable, checker, src, allow], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def planted(scratch, src, plants):
    """A fresh copy of src under scratch with the plants appended."""
    copy = os.path.join(scratch, 'src')
    if os.path.exists(copy):
        shutil.rmtree(copy)
    shutil.copytree(src, copy)
    for rel, text in plants:
        with open(os.path.join(scratch, rel), 'a') as f:
            f.write(text)
    return copy


def main():
    src, allow, checker = sys.argv[1:4]
    failures = []
    code, out = run_check(checker, src, allow)
    if code != 0:
        failures.append('the sources themselves fail the check:\n' + out)
    with tempfile.TemporaryDirectory() as scratch:
        code, out = run_check(checker, planted(scratch, src, WRITES), allow)
        missed = [rel for rel, _ in WRITES if rel not in out]
        if code == 0 or missed:
            failures.append('planted writes passed the check in %s:\n%s' % (missed or 'every file', out))
        code, out = run_check(checker, planted(scratch, src, NOT_WRITES), allow)
        if code != 0:
            failures.append('what is not a write failed the check:\n' + out)
        # An entry whose file lost its calls is stale.
        copy = planted(scratch, src, [])
        path = os.path.join(copy, 'ry_state', 'parse_options.cpp')
        text = open(path).read()
        open(path, 'w').write(text.replace('puts(', 'stdout_printf("%s", '))
        code, out = run_check(checker, copy, allow)
        if code == 0 or 'lower its entry' not in out:
            failures.append('a stale allow-list entry passed:\n' + out)
    for f in failures:
        print('FAIL: ' + f)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
