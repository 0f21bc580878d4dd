#!/usr/bin/env python3
"""Checks the includes between packages.

Every folder under src/ with a CMakeLists.txt is a package.

--deps: fails when a package includes a header of a package it does not
depend on. A file may include headers of its own package and of the
packages its package names in DEPS or PRIVATE_DEPS of quorb_library or
links with target_link_libraries (and, for test files, names in DEPS of
quorb_test), together with everything those packages export through their
own DEPS, transitively. Headers outside any package (the C header, system
and third-party headers) are not checked.

--layers: fails when a package's own code (tests and test fixtures aside)
includes a header of a package in a higher layer, when the includes
between packages form a cycle, or when docs/architecture.md and src/ do
not list the same packages. The layers and each package's layer are the
tables of docs/architecture.md: rows "| <n> | <name> | ..." give the
layers, rows "| `<package>` | <n> | ..." the packages.

Usage: check_package_deps.py [--deps] [--layers] <source root>
(both checks when neither is named)
"""
import os
import re
import sys

CALL = re.compile(r"\b(quorb_library|quorb_test)\s*\((.*?)\)", re.S)
LINK = re.compile(r"\btarget_link_libraries\s*\((.*?)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
KEYWORDS = {"SRCS", "DEPS", "PRIVATE_DEPS", "DATA", "NAME"}


def parse_calls(text):
    """{call: {keyword: [words]}} of the package's quorb_library/quorb_test."""
    calls = {}
    for name, body in CALL.findall(re.sub(r"#[^\n]*", "", text)):
        args = calls.setdefault(name, {})
        current = None
        for word in body.split():
            if word in KEYWORDS:
                current = args.setdefault(word, [])
            elif current is not None:
                current.append(word)
    return calls


def package_of_target(word):
    if not word.startswith("quorb::"):
        return None
    return word[len("quorb::"):].replace("::", "/")


def is_test_file(name):
    name = os.path.basename(name)
    return "test" in name or "fixture" in name


def package_files(top):
    """Sources of the package in folder top, as paths below it: its own and
    those of subfolders that are no package of their own (sources a
    package's CMakeLists.txt lists from a folder of its)."""
    names = []
    for dirpath, dirnames, files in os.walk(top):
        dirnames[:] = [d for d in dirnames if not os.path.exists(os.path.join(dirpath, d, "CMakeLists.txt"))]
        for name in files:
            if name.endswith((".cc", ".h")):
                names.append(os.path.relpath(os.path.join(dirpath, name), top))
    return sorted(names)


def package_includes(packages, package):
    """(file name, header, owner package) of each include of another package."""
    info = packages[package]
    for name in package_files(info["dir"]):
        with open(os.path.join(info["dir"], name), errors="replace") as f:
            text = f.read()
        for header in INCLUDE.findall(text):
            owner = os.path.dirname(header)
            if owner in packages and owner != package:
                yield name, header, owner


LAYER_ROW = re.compile(r"^\|\s*(\d+)\s*\|\s*([^|]*?)\s*\|", re.M)
PACKAGE_ROW = re.compile(r"^\|\s*`([^`]+)`\s*\|\s*(\d+)\s*\|", re.M)


def check_layers(root, packages):
    doc = os.path.join(root, "docs", "architecture.md")
    try:
        with open(doc) as f:
            text = f.read()
    except OSError:
        return [f"docs/architecture.md: missing (it gives each package its layer)"]
    layers = {int(n): name for n, name in LAYER_ROW.findall(text)}
    layer_of = {}
    failures = []
    for package, n in PACKAGE_ROW.findall(text):
        layer_of[package] = int(n)
        if int(n) not in layers:
            failures.append(f"docs/architecture.md: {package} is in layer {n}, which the layers table does not list")
        if package not in packages:
            failures.append(f"docs/architecture.md: lists {package}, which is no package under src/")
    for package in sorted(packages):
        if package not in layer_of:
            failures.append(f"src/{package}: package has no row in docs/architecture.md")

    def describe(package):
        n = layer_of[package]
        return f"{package} (layer {n}, {layers.get(n, '?')})"

    graph = {package: set() for package in packages}
    for package in sorted(packages):
        for name, header, owner in package_includes(packages, package):
            if is_test_file(name):
                continue
            graph[package].add(owner)
            if package in layer_of and owner in layer_of and layer_of[owner] > layer_of[package]:
                failures.append(f"src/{package}/{name}: includes {header}, but {describe(package)} "
                                f"sits below {describe(owner)}")

    # Cycles among packages, each reported once from its smallest member.
    state = {}
    stack = []

    def visit(package):
        state[package] = "open"
        stack.append(package)
        for dep in sorted(graph[package]):
            if state.get(dep) == "open":
                cycle = stack[stack.index(dep):]
                first = cycle.index(min(cycle))
                cycle = cycle[first:] + cycle[:first]
                failures.append("package cycle: " + " -> ".join(cycle + [cycle[0]]))
            elif dep not in state:
                visit(dep)
        stack.pop()
        state[package] = "done"

    for package in sorted(graph):
        if package not in state:
            visit(package)
    return failures


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    flags = {a for a in sys.argv[1:] if a.startswith("--")}
    run_deps = "--deps" in flags or not flags
    run_layers = "--layers" in flags or not flags
    root = args[0] if args else "."
    src = os.path.join(root, "src")
    packages = {}
    for dirpath, _, files in os.walk(src):
        if "CMakeLists.txt" in files:
            package = os.path.relpath(dirpath, src)
            with open(os.path.join(dirpath, "CMakeLists.txt")) as f:
                text = re.sub(r"#[^\n]*", "", f.read())
                calls = parse_calls(text)
            lib = calls.get("quorb_library", {})
            test = calls.get("quorb_test", {})
            # Other targets of the folder (the shared library) link more.
            linked = [w for body in LINK.findall(text) for w in body.split()]
            packages[package] = {
                "public": {p for p in map(package_of_target, lib.get("DEPS", [])) if p},
                "private": {p for p in map(package_of_target, lib.get("PRIVATE_DEPS", []) + linked) if p},
                "test": {p for p in map(package_of_target, test.get("DEPS", [])) if p},
                "dir": dirpath,
            }

    def exported(package, seen):
        """The package and everything it exports through DEPS."""
        if package in seen or package not in packages:
            return
        seen.add(package)
        for dep in packages[package]["public"]:
            exported(dep, seen)

    def allowed(package, for_tests):
        seen = set()
        direct = {package} | packages[package]["public"] | packages[package]["private"]
        if for_tests:
            direct |= packages[package]["test"]
        for dep in direct:
            exported(dep, seen)
        return seen

    failures = []
    if run_deps:
        for package in sorted(packages):
            lib_allowed = allowed(package, False)
            test_allowed = allowed(package, True)
            for name, header, owner in package_includes(packages, package):
                if owner not in (test_allowed if is_test_file(name) else lib_allowed):
                    failures.append(f"src/{package}/{name}: includes {header}, but {package} does not depend on {owner}")
    if run_layers:
        failures += check_layers(root, packages)
    for failure in failures:
        print(failure)
    kind = "undeclared includes" if not run_layers else "layer faults" if not run_deps else "faults"
    print(f"{len(packages)} packages checked, {len(failures)} {kind}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
