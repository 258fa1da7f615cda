#!/usr/bin/env python3
"""quarlo-cli's manual page as man shows it: groff reads it without a warning, and it holds every
line of `quarlo-cli --help` and of each command's `--help`, in order, under the command's heading.

usage: manual_page_test.py <quarlo-cli> <quarlo-cli.1>
"""

import re
import subprocess
import sys

PROGRAM, PAGE = sys.argv[1:3]


def program_text(*arguments):
    return subprocess.run([PROGRAM, *arguments], capture_output=True, text=True, check=True).stdout


def lines_of(text):
    return [" ".join(line.split()) for line in text.splitlines() if line.strip()]


def holds_in_order(rendered, expected):
    position = 0
    for line in expected:
        try:
            position = rendered.index(line, position) + 1
        except ValueError:
            return line
    return None


def main():
    failures = []
    check = subprocess.run(["groff", "-man", "-Tutf8", "-K", "utf8", "-ww", "-z", PAGE],
                           capture_output=True, text=True)
    if check.returncode != 0 or check.stderr:
        failures.append(f"groff warns: {check.stderr.strip()} (exit {check.returncode})")
    render = subprocess.run(["groff", "-man", "-Tutf8", "-K", "utf8", "-rLL=200n", "-P", "-cbou", PAGE],
                            capture_output=True, text=True, check=True)
    rendered = lines_of(render.stdout)

    overview = program_text("--help")
    missing = holds_in_order(rendered, lines_of(overview))
    if missing:
        failures.append(f"the overview's line is missing: {missing!r}")
    commands = re.findall(r"^  ([a-z]+) ", overview.split("命令：\n", 1)[1].split("\n\n", 1)[0], re.MULTILINE)
    for command in commands:
        if command not in rendered:
            failures.append(f"no heading for {command}")
            continue
        section = rendered[rendered.index(command):]
        missing = holds_in_order(section, lines_of(program_text(command, "--help")))
        if missing:
            failures.append(f"{command}: the help's line is missing: {missing!r}")
    version = program_text("--version").strip()
    if not any(version in line for line in rendered):
        failures.append(f"the page does not name {version!r}")

    for failure in failures:
        print(f"FAILED {failure}")
    print(f"manual page: {'ok' if not failures else 'failed'} ({len(commands)} commands)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
