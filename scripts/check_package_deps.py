#!/usr/bin/env python3
"""Fails when a package includes a header of a package it does not depend on.

Every folder under src/ with a CMakeLists.txt is a package. A file may
include headers of its own package and of the packages its package names in
DEPS or PRIVATE_DEPS of quorb_library or links with target_link_libraries
(and, for test files, names in DEPS of quorb_test), together with everything those packages export through their
own DEPS, transitively. Headers outside any package (the C header, system
and third-party headers) are not checked.

Usage: check_package_deps.py <source root>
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


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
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
    for package, info in sorted(packages.items()):
        lib_allowed = allowed(package, False)
        test_allowed = allowed(package, True)
        for name in sorted(os.listdir(info["dir"])):
            if not name.endswith((".cc", ".h")):
                continue
            is_test = "test" in name or "fixture" in name
            with open(os.path.join(info["dir"], name), errors="replace") as f:
                text = f.read()
            for header in INCLUDE.findall(text):
                owner = os.path.dirname(header)
                if owner not in packages or owner == package:
                    continue
                if owner not in (test_allowed if is_test else lib_allowed):
                    failures.append(f"src/{package}/{name}: includes {header}, but {package} does not depend on {owner}")
    for failure in failures:
        print(failure)
    print(f"{len(packages)} packages checked, {len(failures)} undeclared includes")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
