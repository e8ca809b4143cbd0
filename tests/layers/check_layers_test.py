#!/usr/bin/env python3
"""The include check fails on each kind of planted include and passes the same tree without it.

Usage: check_layers_test.py <path of check_layers.py>
"""
import subprocess
import sys
import tempfile
from pathlib import Path

# (file that includes, header it includes) planted one at a time into a small tree.
PLANTED = [
    ("src/core/text.cpp", "shell/startup.h"),  # a layer looks up
    ("src/code/paths.cpp", "browser/tabs.h"),  # a subsystem includes a neighbour
    ("src/code/gitignore/braces.cpp", "code/paths.h"),  # the ignore rules include a coding file
    ("src/code/walk/walk.cpp", "code/tools.h"),  # the walk includes the tool dispatch
    ("src/code/run/command_runner.cpp", "code/commands.h"),
    ("src/code/check/manifest.cpp", "code/file_tools.h"),
]
FILES = ["src/core/text.cpp", "src/shell/startup.h", "src/browser/tabs.h", "src/code/paths.h",
         "src/code/paths.cpp", "src/code/tools.h", "src/code/commands.h", "src/code/file_tools.h",
         "src/code/gitignore/braces.cpp", "src/code/gitignore/braces.h", "src/code/walk/walk.cpp",
         "src/code/run/command_runner.cpp", "src/code/check/manifest.cpp"]
# Includes that keep the order: a folder's own files, and the inner folders below the tools.
ALLOWED = [("src/code/gitignore/braces.cpp", "code/gitignore/braces.h"),
           ("src/code/walk/walk.cpp", "code/paths.h"), ("src/code/check/manifest.cpp", "core/text.cpp")]


def run(checker, root):
    return subprocess.run([sys.executable, checker, str(root)], capture_output=True, text=True)


def main():
    checker = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        for name in FILES:
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text("")
        for including, header in ALLOWED:
            (root / including).write_text(f'#include "{header}"\n')
        clean = run(checker, root)
        if clean.returncode != 0:
            failures.append(f"the clean tree fails: {clean.stdout}")
        for including, header in PLANTED:
            before = (root / including).read_text()
            (root / including).write_text(before + f'#include "{header}"\n')
            planted = run(checker, root)
            if planted.returncode == 0 or f"{including}: includes {header}" not in planted.stdout:
                failures.append(f"{including} including {header} passes")
            (root / including).write_text(before)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
