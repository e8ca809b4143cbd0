#!/usr/bin/env python3
"""Fails when an #include looks up: a module may include its own folder and the layers below it,
never a layer above it nor a neighbour on its own layer (one subsystem never includes another).

Layers, lowest first:
  platform/ (the stand-ins) < core/ < config/, prefs/ < platform/desktop/ (the Desktop interface)
  < platform/desktop/qt/, updates/, programs/, code/, browser/, screen/ < shell/ < main.cpp
The generated build settings (config/build_settings.h) are compile-time constants every layer may
read.
"""
import re
import sys
from pathlib import Path

# Folder prefixes, longest first, with their layer.
LAYERS = [
    ("src/platform/desktop/qt/", 5), ("src/platform/desktop/", 4), ("src/platform/", 1),
    ("src/core/", 2), ("config/", 3), ("src/prefs/", 3),
    ("src/updates/", 5), ("src/programs/", 5), ("src/code/", 5), ("src/browser/", 5), ("src/screen/", 5),
    ("src/shell/", 6), ("src/main.cpp", 7),
]
# How an include names a file: by its path from src/ or from the project root.
ALLOWED_EVERYWHERE = {"config/build_settings.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def module_of(path):
    for prefix, layer in LAYERS:
        if path.startswith(prefix):
            return prefix, layer
    return None


def resolve(root, including, name):
    for candidate in (f"src/{name}", name):
        if (root / candidate).exists():
            return candidate
    beside = (Path(including).parent / name).as_posix()
    return beside if (root / beside).exists() else None


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    faults = []
    sources = [p for d in ("src", "config") for p in (root / d).rglob("*") if p.suffix in (".h", ".cpp")]
    for source in sorted(sources):
        rel = source.relative_to(root).as_posix()
        own = module_of(rel)
        if own is None:
            continue
        for name in INCLUDE.findall(source.read_text(errors="replace")):
            if name in ALLOWED_EVERYWHERE:
                continue
            target = resolve(root, rel, name)
            if target is None:
                continue  # a generated header or one of a library
            other = module_of(target)
            if other is None or other[0] == own[0]:
                continue
            if other[1] >= own[1]:
                faults.append(f"{rel}: includes {name}, which is not on a lower layer")
    for fault in faults:
        print(fault)
    print(f"{len(faults)} include(s) looking up")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
