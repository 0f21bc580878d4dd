#!/usr/bin/env python3
"""Where a build's CPU time goes, step by step.

As the compiler and linker launcher of a build tree, it runs the command it
is given and appends the command's CPU time (user + system, the command and
its children) and output file to the log named by QUORB_BUILD_COST_LOG:

  cmake -S . -B build-cost -G Ninja -DQUORB_BUILD_BENCH=OFF \\
        -DCMAKE_CXX_COMPILER_LAUNCHER=$PWD/scripts/build_cost.py \\
        -DCMAKE_C_COMPILER_LAUNCHER=$PWD/scripts/build_cost.py \\
        -DCMAKE_CXX_LINKER_LAUNCHER=$PWD/scripts/build_cost.py
  QUORB_BUILD_COST_LOG=/tmp/cost.log cmake --build build-cost -j2

Then `build_cost.py --summary /tmp/cost.log [N]` sums the log by kind of
step (library, test, fuzz replay and tool objects, precompiled headers,
links) and lists the N costliest steps; `build_cost.py --compare A B`
sets two logs side by side over the steps both have. CPU time, unlike the
wall time of a build, holds on a loaded machine, though a busy sibling
hardware thread still inflates it by some tens of percent: compare logs
taken under like load, or compile the same commands alternately.
"""
import collections
import os
import resource
import subprocess
import sys


def launch(argv):
    out = ""
    for i, arg in enumerate(argv[:-1]):
        if arg == "-o":
            out = argv[i + 1]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    code = subprocess.call(argv)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    log = os.environ.get("QUORB_BUILD_COST_LOG")
    if log and out:
        with open(log, "a") as f:  # one short line per write: appends stay whole
            f.write(f"{cpu:.2f} {out}\n")
    return code


def read(path):
    steps = {}
    for line in open(path):
        parts = line.split()
        if len(parts) == 2:
            steps[parts[1]] = steps.get(parts[1], 0.0) + float(parts[0])
    return steps


def kind(out):
    if out.endswith(".gch"):
        return "precompiled headers"
    if not out.endswith(".o"):
        return "links"
    if out.startswith("fuzz/"):
        return "fuzz replay objects"
    if out.startswith("tools/"):
        return "tool objects"
    if out.startswith("tests/") or "_test.dir" in out:
        return "test objects"
    return "library objects"


def summary(path, top):
    steps = read(path)
    kinds = collections.defaultdict(lambda: [0, 0.0])
    for out, cpu in steps.items():
        kinds[kind(out)][0] += 1
        kinds[kind(out)][1] += cpu
    for name, (count, cpu) in sorted(kinds.items(), key=lambda kv: -kv[1][1]):
        print(f"{cpu:8.1f} CPU-s {count:4d} steps  {name}")
    print(f"{sum(steps.values()):8.1f} CPU-s {len(steps):4d} steps  total")
    for out, cpu in sorted(steps.items(), key=lambda kv: -kv[1])[:top]:
        print(f"{cpu:8.1f}  {out}")


def compare(path_a, path_b):
    a, b = read(path_a), read(path_b)
    both = [out for out in a if out in b]
    kinds = collections.defaultdict(lambda: [0.0, 0.0])
    for out in both:
        kinds[kind(out)][0] += a[out]
        kinds[kind(out)][1] += b[out]
    for name, (x, y) in sorted(kinds.items(), key=lambda kv: -kv[1][0]):
        print(f"{x:8.1f} {y:8.1f}  {name}")
    print(f"{sum(a[o] for o in both):8.1f} {sum(b[o] for o in both):8.1f}  {len(both)} steps in both")
    only_a = sum(cpu for out, cpu in a.items() if out not in b)
    only_b = sum(cpu for out, cpu in b.items() if out not in a)
    print(f"{only_a:8.1f} {only_b:8.1f}  steps in one log only")


def main(argv):
    if len(argv) >= 2 and argv[0] == "--summary":
        summary(argv[1], int(argv[2]) if len(argv) > 2 else 20)
        return 0
    if len(argv) == 3 and argv[0] == "--compare":
        compare(argv[1], argv[2])
        return 0
    if not argv or argv[0].startswith("--"):
        print(__doc__, file=sys.stderr)
        return 2
    return launch(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
