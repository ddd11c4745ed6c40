#!/usr/bin/env python3
"""Checks that every `#include "FOLDER/..."` in src/ and tools/ points along an allowed arrow.

The folders of src/ form a chain; a folder may include itself and any folder of an earlier
step, never a sibling of its own step nor a later one:

    base -> platform -> {hashing, net, config} -> {grf, protocol} -> {keys, update}
         -> launch -> frontend -> main (src/main.cpp)

The service stands beside the chain and uses only protocol, hashing, platform and base. The
operator's tool (tools/) may include every folder before frontend, and the service.

Prints each include that breaks a rule as FILE:LINE with the rule, and exits 1 when there is one.
"""

import pathlib
import re
import sys

CHAIN = [
    {"base"},
    {"platform"},
    {"hashing", "net", "config"},
    {"grf", "protocol"},
    {"keys", "update"},
    {"launch"},
    {"frontend"},
    {"main"},
]
STEP = {folder: step for step, folders in enumerate(CHAIN) for folder in folders}


def allowed_below(step):
    return set().union(*CHAIN[:step])


ALLOWED = {folder: {folder} | allowed_below(step) for folder, step in STEP.items()}
ALLOWED["service"] = {"service", "protocol", "hashing", "platform", "base"}
ALLOWED["tools"] = allowed_below(STEP["frontend"]) | {"service"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".ipp"}


def folder_of(relative):
    """The folder a file is checked as: src/X/... is X, src/main.cpp is main, tools/... is tools."""
    parts = relative.parts
    if parts[0] == "tools":
        return "tools"
    return "main" if len(parts) == 2 else parts[1]


def check_file(root, path):
    relative = path.relative_to(root)
    folder = folder_of(relative)
    allowed = ALLOWED.get(folder)
    problems = []
    if allowed is None:
        return [f"{relative}: the folder {folder} has no place in the include rules "
                f"(add it to scripts/check-includes.py)"]
    text = path.read_text(encoding="utf-8", errors="replace")
    for number, line in enumerate(text.splitlines(), start=1):
        match = INCLUDE.match(line)
        if not match or match.group(1) in allowed:
            continue
        target = match.group(1)
        rule = ", ".join(sorted(allowed))
        problems.append(f"{relative}:{number}: {line.strip()}: {folder} may include only {rule}"
                        + ("" if target in ALLOWED else f" ({target} is no folder of src/)"))
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                        pathlib.Path(__file__).resolve().parent.parent)
    problems = []
    for top in ("src", "tools"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix in SOURCE_SUFFIXES and path.is_file():
                problems += check_file(root, path)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) break the folder rules (see ARCHITECTURE.md)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
