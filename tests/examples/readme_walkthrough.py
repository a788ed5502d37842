#!/usr/bin/env python3
"""Runs the README's walk-through as a reader would: every command block of
its "Walk-through" section, in order, from the top of the source tree.

usage: readme_walkthrough.py SOURCE_DIR
The controller must already run on this host (the first block, `make run`,
is what started it: `make run` builds and then runs scripts/run.sh, which the
caller has run). Exit status 0 when every block ran with status 0.
"""
import subprocess
import sys

SRC = sys.argv[1]
SECTION = "## Walk-through"


def blocks(readme):
    """The indented code blocks of the section, each as one text."""
    start = readme.index("\n" + SECTION)
    end = readme.find("\n## ", start + 1)
    lines = readme[start:end if end >= 0 else None].split("\n")
    out, cur, prev_blank = [], None, False
    for line in lines:
        blank = line.strip() == ""
        if cur is not None:
            if line.startswith("    ") or blank:
                cur.append("" if blank else line[4:])
            else:
                out.append("\n".join(cur).rstrip("\n"))
                cur = None
        elif line.startswith("    ") and prev_blank:
            cur = [line[4:]]
        prev_blank = blank
    if cur is not None:
        out.append("\n".join(cur).rstrip("\n"))
    return out


def main():
    with open(SRC + "/README.md") as f:
        found = blocks(f.read())
    if not found or found[0] != "make run":
        print("the walk-through must start with `make run`; found %r" % (found[:1],))
        return 1
    for text in found[1:]:
        print("$ " + text.replace("\n", "\n  "), flush=True)
        r = subprocess.run(["bash", "-euo", "pipefail", "-c", text], cwd=SRC, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=120)
        out = r.stdout.decode(errors="replace")
        print(out, end="" if out.endswith("\n") or not out else "\n", flush=True)
        if r.returncode != 0:
            print("this block ended with status %d" % r.returncode)
            return 1
        if "nc " in text and not out.split()[:1] == ["0"]:
            print("the text port did not answer 0 (carried out)")
            return 1
    print("%d blocks of the walk-through ran" % len(found))
    return 0


if __name__ == "__main__":
    sys.exit(main())
