#!/usr/bin/env python3
"""Fails when a QML file of the application shows text that could be taken as markup.

Every label of the module is PlainLabel (textFormat: Text.PlainText); a bare Label or Text, or a
text format other than plain, would lay out markup from the service or the user as rich text.
"""

import re
import sys
from pathlib import Path

BARE = re.compile(r"^\s*(?:\w+\.)?(Label|Text)\s*\{", re.MULTILINE)
FORMAT = re.compile(r"textFormat\s*:\s*(?!(?:Text|TextEdit)\.PlainText\b)(\S+)")


def main():
    sources = Path(sys.argv[1])
    faults = []
    for path in sorted(sources.rglob("*.qml")):
        text = path.read_text(encoding="utf-8")
        if path.name == "PlainLabel.qml":
            continue
        for match in BARE.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            faults.append(f"{path}:{line}: bare {match.group(1)}; use PlainLabel")
        for match in FORMAT.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            faults.append(f"{path}:{line}: textFormat {match.group(1)}; only Text.PlainText")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
