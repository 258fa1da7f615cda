#!/usr/bin/env python3
"""Writes the uninstaller's removal list for a staged folder: one Delete per file, then one RMDir
per folder, deepest first (RMDir without /r leaves a folder that still holds anything else).

usage: file_list.py <stage folder> <output .nsh>
"""

import pathlib
import sys


def main():
    stage = pathlib.Path(sys.argv[1])
    lines = []
    folders = set()
    for path in sorted(stage.rglob("*")):
        relative = path.relative_to(stage)
        windows = str(relative).replace("/", "\\")
        if path.is_dir():
            folders.add(windows)
        else:
            lines.append(f'Delete "$INSTDIR\\{windows}"')
    for folder in sorted(folders, key=lambda name: name.count("\\"), reverse=True):
        lines.append(f'RMDir "$INSTDIR\\{folder}"')
    pathlib.Path(sys.argv[2]).write_text("\n".join(lines) + "\n", encoding="utf-8")


if __name__ == "__main__":
    sys.exit(main())
