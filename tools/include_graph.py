#!/usr/bin/env python3
"""The house as its includes draw it: which folder of src/ includes which.

    python3 tools/include_graph.py          # Graphviz dot text
    python3 tools/include_graph.py --text   # one line a folder, what it includes

A folder is src/NAME, or src/programs/NAME for a program; the page's worker
(src/web) includes the library's public header alone, as a program of
other people does.  Run from anywhere; reads the source tree it lies in.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(relative):
    parts = relative.split("/")
    if parts[0] == "programs" and len(parts) > 2:
        return "programs/" + parts[1]
    return parts[0] if len(parts) > 1 else "."


def edges():
    found = {}
    for directory, _, files in os.walk(SRC):
        for name in files:
            if not name.endswith((".cpp", ".h", ".in")):
                continue
            path = os.path.join(directory, name)
            source = folder_of(os.path.relpath(path, SRC).replace(os.sep, "/"))
            targets = found.setdefault(source, set())
            with open(path, encoding="utf-8") as f:
                for include in INCLUDE.findall(f.read()):
                    # "raw2bmp.h": the public header as others include it.
                    target = "api" if include == "raw2bmp.h" else folder_of(include)
                    if target != source:
                        targets.add(target)
    return found


def main():
    found = edges()
    if "--text" in sys.argv[1:]:
        for source in sorted(found):
            print(f"{source}: {', '.join(sorted(found[source])) or '-'}")
        return
    print("digraph raw2bmp {")
    print("  rankdir=BT; node [shape=box, fontname=Helvetica];")
    for source in sorted(found):
        print(f'  "{source}";')
    for source in sorted(found):
        for target in sorted(found[source]):
            print(f'  "{source}" -> "{target}";')
    print("}")


if __name__ == "__main__":
    main()
