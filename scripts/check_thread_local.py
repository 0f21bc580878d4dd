#!/usr/bin/env python3
"""Checks that per-thread storage in the library code is declared scratch.

What outlives a request lives in the query cache (src/sidecar/cache);
storage a thread reuses from one request to the next must be scratch whose
contents never decide what a later request does. Every `thread_local`
variable under src/ (tests, test data and fuzz targets aside) must have a
line in scripts/thread_local_sites.txt:

    <path under src/> <variable> <why it is scratch>

Storage kept through `libs::base::ThreadOwned<T, Tag>` is a thread_local of
that template, listed once; each use is listed by its tag instead:

    <path under src/> <Tag> <why it is scratch>

The check fails on a `thread_local` without a line, on a line that names no
`thread_local` any more, and on a line whose reason starts with "memo:": a
per-thread memory of the last request, whose place is the query cache.

Usage: check_thread_local.py <source root>
"""
import os
import re
import sys

DECL = re.compile(r"\bthread_local\b([^;{]*?)\b([A-Za-z_][A-Za-z0-9_]*)\s*(?:[;({=]|\[)")
OWNED = re.compile(r"\bThreadOwned<[^;]*?,\s*([A-Za-z_][A-Za-z0-9_]*)\s*>")


def sites(root):
    found = []
    src = os.path.join(root, "src")
    for folder, dirs, files in os.walk(src):
        dirs[:] = sorted(d for d in dirs if d != "testdata")
        for name in sorted(files):
            if not name.endswith((".cc", ".h")) or name.endswith("_test.cc"):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, src)
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    code = line.split("//", 1)[0]
                    m = DECL.search(code)
                    if m:
                        found.append((rel, m.group(2), number))
                    for tag in OWNED.findall(code):
                        found.append((rel, tag, number))
    return found


def listed(root):
    out = {}
    with open(os.path.join(root, "scripts", "thread_local_sites.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split(None, 2)
            if len(parts) < 3:
                print(f"scripts/thread_local_sites.txt: line without a reason: {line}")
                out[None] = True
                continue
            out[(parts[0], parts[1])] = parts[2]
    return out


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    root = argv[1]
    allowed = listed(root)
    faults = 1 if None in allowed else 0
    allowed.pop(None, None)
    seen = set()
    found = sites(root)
    for rel, name, number in found:
        seen.add((rel, name))
        if (rel, name) not in allowed:
            print(f"src/{rel}:{number}: thread_local {name} is not listed as scratch in scripts/thread_local_sites.txt")
            faults += 1
    for rel, name in sorted(set(allowed) - seen):
        print(f"scripts/thread_local_sites.txt: lists {rel} {name}, which declares no thread_local")
        faults += 1
    for rel, name in sorted(seen):
        if allowed.get((rel, name), "").startswith("memo:"):
            print(f"scripts/thread_local_sites.txt: {rel} {name} remembers the last request; what later requests reuse belongs in the query cache")
            faults += 1
    print(f"{len(found)} thread_local variables checked, {faults} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
