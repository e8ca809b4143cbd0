#!/usr/bin/env python3
"""Fails when an #include looks up: a module may include its own folder and the layers below it,
never a layer above it nor a neighbour on its own layer (one subsystem never includes another).
Also fails when Qt GUI, Widgets or WebEngine headers are included outside src/desktop/qt/, the
one place that may draw windows and pages.

Layers, lowest first (one row per top folder; the Qt desktop is a layer of its own):
  platform/ (the stand-ins) < core/ < config/, prefs/ < desktop/ (the Desktop interface)
  < desktop/qt/, updates/, programs/, code/, browser/, screen/ < shell/ < main.cpp
The generated build settings (config/build_settings.h) are compile-time constants every layer may
read.

Inside the coding tools (src/code/), the inner folders sit below the tool layer: gitignore/ (the
ignore rules) includes no other coding file, and walk/, run/ and check/ never include the tool
dispatch (tools.h), the page commands (commands.h) or the file tools (file_tools.h).

Usage: check_layers.py <project root> [<Qt headers folder>]
"""
import re
import sys
from pathlib import Path

# Folder prefixes, longest first, with their layer.
LAYERS = [
    ("src/platform/", 1),
    ("src/core/", 2),
    ("config/", 3),
    ("src/prefs/", 3),
    ("src/desktop/qt/", 5),
    ("src/desktop/", 4),
    ("src/updates/", 5),
    ("src/programs/", 5),
    ("src/code/", 5),
    ("src/browser/", 5),
    ("src/screen/", 5),
    ("src/shell/", 6),
    ("src/main.cpp", 7),
]
# How an include names a file: by its path from src/ or from the project root.
ALLOWED_EVERYWHERE = {"config/build_settings.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+<(Q[^>]+)>', re.MULTILINE)
# Qt modules that draw: only the Qt desktop includes them.
DRAWING_QT_MODULES = ("QtGui", "QtWidgets", "QtWebEngineCore", "QtWebEngineWidgets")
QT_ONLY_UNDER = "src/desktop/qt/"
# Inner order of one layer: (folder, the files of its layer it may not include, by prefix).
INNER_RULES = [
    ("src/code/gitignore/", ("src/code/",), ("src/code/gitignore/",)),
    ("src/code/walk/", ("src/code/tools.h", "src/code/commands.h", "src/code/file_tools.h"), ()),
    ("src/code/run/", ("src/code/tools.h", "src/code/commands.h", "src/code/file_tools.h"), ()),
    ("src/code/check/", ("src/code/tools.h", "src/code/commands.h", "src/code/file_tools.h"), ()),
]


def module_of(path):
    for prefix, layer in sorted(LAYERS, key=lambda row: -len(row[0])):
        if path.startswith(prefix):
            return prefix, layer
    return None


def resolve(root, including, name):
    for candidate in (f"src/{name}", name):
        if (root / candidate).exists():
            return candidate
    beside = (Path(including).parent / name).as_posix()
    return beside if (root / beside).exists() else None


def inner_fault(including, target):
    """Why an include breaks the inner order of its layer, or None."""
    for folder, forbidden, allowed in INNER_RULES:
        if not including.startswith(folder):
            continue
        if allowed and target.startswith(allowed):
            continue
        if target.startswith(forbidden):
            return f"which {folder} may not include"
    return None


def drawing_qt_module(qt_headers, name):
    """The drawing Qt module a <...> include names, or None."""
    if "/" in name:
        module = name.split("/", 1)[0]
        return module if module in DRAWING_QT_MODULES else None
    for module in DRAWING_QT_MODULES:
        if (qt_headers / module / name).exists():
            return module
    return None


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    qt_headers = Path(sys.argv[2]) if len(sys.argv) > 2 else None
    if qt_headers is not None and not (qt_headers / "QtCore").is_dir():
        print(f"no Qt headers under {qt_headers}")
        return 1
    faults = []
    sources = [p for d in ("src", "config") for p in (root / d).rglob("*") if p.suffix in (".h", ".cpp")]
    for source in sorted(sources):
        rel = source.relative_to(root).as_posix()
        own = module_of(rel)
        if own is None:
            continue
        text = source.read_text(errors="replace")
        for name in INCLUDE.findall(text):
            if name in ALLOWED_EVERYWHERE:
                continue
            target = resolve(root, rel, name)
            if target is None:
                continue  # a generated header or one of a library
            why = inner_fault(rel, target)
            if why:
                faults.append(f"{rel}: includes {name}, {why}")
            other = module_of(target)
            if other is None or other[0] == own[0]:
                continue
            if other[1] >= own[1]:
                faults.append(f"{rel}: includes {name}, which is not on a lower layer")
        if qt_headers is not None and not rel.startswith(QT_ONLY_UNDER):
            for name in SYSTEM_INCLUDE.findall(text):
                module = drawing_qt_module(qt_headers, name)
                if module:
                    faults.append(f"{rel}: includes <{name}> of {module}, which only {QT_ONLY_UNDER} may")
    for fault in faults:
        print(fault)
    print(f"{len(faults)} include(s) out of place")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
