#!/usr/bin/env python3
"""Fails on a write to standard output or standard error in src/ outside the
places the allow-list names.

usage: stdio_check.py <source dir> <allow-list>

Real-time threads must not print: their messages go through the log ring
(log_printf, console_printf, stdout_printf, stderr_printf and the print_*
helpers). So no source file calls the standard streams itself, except the
files of the allow-list, each with the number of such calls it holds and the
reason. A call is printf, vprintf, puts, putchar or perror; fprintf,
vfprintf, fputs, fputc, putc, fwrite or fflush on stdout or stderr; write or
dprintf on descriptor 1 or 2; std::cout, std::cerr or std::clog. Comments,
string literals and character literals are not read. Writes to files
(fprintf on a FILE* of a file) are not calls of this kind.

The allow-list has one line per file: its path under the source dir, the
number of calls, then the reason; '#' starts a comment. A file with more calls
than listed, a listed file with fewer (the entry is stale) and a call in an
unlisted file all fail the check, each named with its file and line.
"""
import os
import re
import sys

# One pass finds every candidate: a plain call, a call on a stream, a write to
# a descriptor, an iostream object.
CANDIDATE = re.compile(r'''\b(?:
    (?P<plain>printf|vprintf|puts|putchar|perror)\s*\(
  | (?P<stream>fprintf|vfprintf|fputs|fputc|putc|fwrite|fflush)\s*\(
  | (?P<fd>write|dprintf)\s*\(\s*(?:1|2|STDOUT_FILENO|STDERR_FILENO)\s*,
  | (?P<iostream>std\s*::\s*(?:cout|cerr|clog))\b
)''', re.X)
MEMBER = re.compile(r'(\.|->)\s*$')  # obj.printf(...) is not the C library's
STD_STREAM = re.compile(r'\b(stdout|stderr)\b')


# Comments, raw strings, string and character literals, in the order they can start.
LEXEME = re.compile(r'''
    //[^\n]*                                  # line comment
  | /\*.*?(?:\*/|\Z)                          # block comment
  | (?<![\w])R"(?P<delim>[^(\s"]*)\(.*?\)(?P=delim)"   # raw string
  | "(?:\\.|[^"\\\n])*"?                        # string
  | '(?:\\.|[^'\\\n])*'?                        # character
''', re.S | re.X)


def blank(m):
    text = m.group(0)
    return ' ' * len(text) if '\n' not in text else re.sub(r'[^\n]', ' ', text)


def strip_code(text):
    """The text with comments, string and character literals blanked out
    (newlines kept, so line numbers stay)."""
    return LEXEME.sub(blank, text)


def call_args(code, start):
    """The text between the parenthesis opened just before `start` and the one that closes it."""
    depth, j = 1, start
    while j < len(code) and depth > 0:
        if code[j] == '(':
            depth += 1
        elif code[j] == ')':
            depth -= 1
        j += 1
    return code[start:j - 1]


def calls(path):
    """[(line, text)] of the stream calls of one file."""
    text = open(path, encoding='utf-8', errors='replace').read()
    code = strip_code(text)
    shown = text.splitlines()
    found = []

    def add(pos):
        line = code.count('\n', 0, pos) + 1
        found.append((line, shown[line - 1].strip()))

    for m in CANDIDATE.finditer(code):
        if m.group('iostream'):
            add(m.start())
        elif MEMBER.search(code[max(0, m.start() - 8):m.start()]):
            continue
        elif m.group('stream') is None or STD_STREAM.search(call_args(code, m.end())):
            add(m.start())
    return sorted(set(found))


def read_allow(path):
    allow = {}
    for number, raw in enumerate(open(path, encoding='utf-8'), 1):
        line = raw.split('#', 1)[0].strip()
        if not line:
            continue
        parts = line.split(None, 2)
        if len(parts) < 3 or not parts[1].isdigit():
            sys.exit('%s:%d: expected "<file> <calls> <reason>"' % (path, number))
        allow[parts[0]] = int(parts[1])
    return allow


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    src, allow_path = sys.argv[1], sys.argv[2]
    root = os.path.dirname(os.path.abspath(src.rstrip('/')))
    allow = read_allow(allow_path)
    failures = []
    seen = set()
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(('.cpp', '.h', '.cc', '.hpp', '.c')):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            found = calls(path)
            allowed = allow.get(rel)
            if allowed is not None:
                seen.add(rel)
            if allowed is None and found:
                for line, text in found:
                    failures.append('%s:%d: writes to a standard stream: %s' % (rel, line, text))
            elif allowed is not None and len(found) > allowed:
                failures.append('%s: %d calls of standard streams, the allow-list admits %d:' % (rel, len(found), allowed))
                failures.extend('  %s:%d: %s' % (rel, line, text) for line, text in found)
            elif allowed is not None and len(found) < allowed:
                failures.append('%s: the allow-list admits %d calls of standard streams, the file has %d: '
                                'lower its entry' % (rel, allowed, len(found)))
    for rel in sorted(set(allow) - seen):
        failures.append('%s: in the allow-list but not in the sources: remove its entry' % rel)
    if failures:
        print('Standard output and standard error are written through the logging front end '
              '(debug/log_write_buf.h), never directly:')
        print('\n'.join(failures))
        return 1
    print('stdio check: %d files allowed to write to the standard streams, no other call' % len(allow))
    return 0


if __name__ == '__main__':
    sys.exit(main())
