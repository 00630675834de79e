#!/usr/bin/env python3
"""Checks the source tree's layering against the CMake targets' link lists.

Usage: check_layout.py SOURCE_ROOT

Reads every `tolvaren_add_library(...)` under SOURCE_ROOT/src and fails (exit
status 1, one line per finding) when:
  - a folder holds more than one library target (the include path would no
    longer show the layer);
  - a file includes a header from a folder whose target its own target does
    not link, directly or through its dependencies (an include that runs
    sideways or up the stack);
  - a file outside src/platform* includes an operating-system header (what a
    module needs of the system goes through the platform layer).
The link lists are the layer order: a target may use what it links.
"""

import os
import re
import sys

LIBRARY = re.compile(r"tolvaren_add_library\(\s*(\w+)(.*?)\)", re.S)
INCLUDE_LOCAL = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
INCLUDE_SYSTEM = re.compile(r"^\s*#\s*include\s*<([^>]+)>", re.M)
OS_HEADERS = re.compile(
    r"^(sys/.*|unistd\.h|fcntl\.h|dirent\.h|poll\.h|signal\.h|spawn\.h|pwd\.h|"
    r"grp\.h|termios\.h|dlfcn\.h|pthread\.h|netdb\.h|ifaddrs\.h|netinet/.*|"
    r"arpa/.*|linux/.*|asm/.*|windows\.h|mntent\.h|syslog\.h|systemd/.*)$")
SOURCE_SUFFIXES = (".h", ".cpp")


def parse_targets(src):
    """Maps each library target to (folder, linked tolvaren targets)."""
    targets = {}
    findings = []
    for folder, _, files in os.walk(src):
        if "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as f:
            text = re.sub(r"#.*", "", f.read())
        names = []
        for match in LIBRARY.finditer(text):
            name, body = match.group(1), match.group(2)
            deps = set(re.findall(r"tolvaren::(\w+)", body))
            targets[name] = (os.path.relpath(folder, src), deps)
            names.append(name)
        if len(names) > 1:
            findings.append(
                f"{os.path.relpath(folder, os.path.dirname(src))}: holds {len(names)} library targets "
                f"({', '.join(names)}); give each a folder of its own")
    return targets, findings


def reachable(targets, name):
    """The targets `name` links, directly or through its dependencies, and itself."""
    seen = {name}
    stack = [name]
    while stack:
        for dep in targets.get(stack.pop(), ("", set()))[1]:
            if dep not in seen:
                seen.add(dep)
                stack.append(dep)
    return seen


def owner_of(folder_to_target, relative_folder):
    """The target whose folder holds this path (the deepest such folder)."""
    while True:
        if relative_folder in folder_to_target:
            return folder_to_target[relative_folder]
        if not relative_folder or relative_folder == ".":
            return None
        relative_folder = os.path.dirname(relative_folder)


def check(root):
    src = os.path.join(root, "src")
    targets, findings = parse_targets(src)
    folder_to_target = {folder: name for name, (folder, _) in targets.items()}
    for folder, _, files in os.walk(src):
        relative_folder = os.path.relpath(folder, src)
        target = owner_of(folder_to_target, relative_folder)
        allowed = reachable(targets, target) if target else None
        in_platform = relative_folder.split(os.sep)[0].startswith("platform")
        for file in sorted(files):
            if not file.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(folder, file)
            shown = os.path.relpath(path, root)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            if not in_platform:
                for header in INCLUDE_SYSTEM.findall(text):
                    if OS_HEADERS.match(header):
                        findings.append(f"{shown}: includes the system header <{header}>; "
                                        "reach the system through the platform layer")
            if allowed is None:
                continue
            for header in INCLUDE_LOCAL.findall(text):
                if not os.path.isfile(os.path.join(src, header)):
                    continue
                header_target = owner_of(folder_to_target, os.path.dirname(header))
                if header_target and header_target not in allowed:
                    findings.append(f"{shown}: {target} includes \"{header}\" of {header_target}, "
                                    f"which {target} does not link")
    return findings


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    findings = check(sys.argv[1])
    for finding in findings:
        print(finding)
    if findings:
        return 1
    print("layout: every folder one target, every include downward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
