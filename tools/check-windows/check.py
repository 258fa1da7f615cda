#!/usr/bin/env python3
"""Compiles every C++ source of the tree for the Windows target with -fsyntax-only.

Usage: check.py <build folder> (a configured and built tree, for its compile commands and the
headers it generates). Each source is compiled by the MinGW-w64 cross compiler against Debian's
Qt headers with that source's own include paths and definitions, with the Windows definitions
that Qt's win32-g++ build uses. The headers' configuration is the Linux build's (qconfig.h), which
only switches optional features; the code paths behind Q_OS_WIN, which the compiler's own _WIN32
selects, are what this check is for. Sources that no target builds on Linux (.cpp files under src
missing from the compile commands) are compiled with the flags of their folder's neighbours.
"""

import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

COMPILER = "x86_64-w64-mingw32-g++"
WINDOWS_DEFINES = ["-DUNICODE", "-D_UNICODE", "-DWIN32", "-DWIN64", "-DMINGW_HAS_SECURE_API=1",
                   "-D_ENABLE_EXTENDED_ALIGNED_STORAGE"]
# Options of the Linux build that mean nothing (or something else) to the cross compiler, and
# definitions that only the Linux build sets (the OpenSSL transport of the storage downloads).
DROPPED = {"-fPIC", "-fPIE", "-pie", "-c", "-g", "-DQUARLO_OPENSSL_TRANSPORT=1"}
DROPPED_PREFIXES = ("-fsanitize", "-fno-sanitize", "-Werror", "-O")


def windows_command(arguments, source, build):
    command = [COMPILER, "-fsyntax-only", "-Werror"]
    skip = False
    for argument in arguments[1:]:
        if skip:
            skip = False
            continue
        if argument == "-o":
            skip = True
            continue
        if argument in DROPPED or argument.startswith(DROPPED_PREFIXES) or argument == source:
            continue
        if argument.endswith("/mkspecs/linux-g++"):
            argument = argument.replace("linux-g++", "win32-g++")
        command.append(argument)
    return command + WINDOWS_DEFINES + [source]


def main():
    build = Path(sys.argv[1]).resolve()
    root = Path(__file__).resolve().parents[2]
    entries = json.loads((build / "compile_commands.json").read_text())
    commands = {}
    for entry in entries:
        source = os.path.realpath(entry["file"])
        if not source.startswith(str(root / "src") + os.sep):
            continue
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        commands[source] = (windows_command(arguments, source, build), entry["directory"])
    sources = sorted(str(path) for path in (root / "src").rglob("*.cpp"))
    jobs = []
    for source in sources:
        if source in commands:
            jobs.append((source, *commands[source]))
            continue
        neighbour = next((s for s in commands if os.path.dirname(s) == os.path.dirname(source)), None)
        if neighbour is None:
            print(f"check-windows: no compile command near {source}", file=sys.stderr)
            return 1
        command, directory = commands[neighbour]
        jobs.append((source, command[:-1] + [source], directory))

    def compile_one(job):
        source, command, directory = job
        result = subprocess.run(command, cwd=directory, capture_output=True, text=True)
        return source, result.returncode, result.stdout + result.stderr

    failed = 0
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        for source, code, output in pool.map(compile_one, jobs):
            relative = os.path.relpath(source, root)
            print(f"check-windows: {'ok    ' if code == 0 else 'FAILED'} {relative}", flush=True)
            if code != 0:
                failed += 1
                sys.stdout.write(output)
    # The resources: icon, version block and manifest must compile too. Their scripts are
    # generated into the build folder (with the project's version).
    for script in sorted(build.rglob("*.rc")):
        result = subprocess.run(["x86_64-w64-mingw32-windres", "--input", script.name, "--output-format", "coff",
                                 "--output", os.devnull], cwd=script.parent, capture_output=True, text=True)
        relative = os.path.relpath(script, build)
        print(f"check-windows: {'ok    ' if result.returncode == 0 else 'FAILED'} {relative}", flush=True)
        if result.returncode != 0:
            failed += 1
            sys.stdout.write(result.stdout + result.stderr)
        jobs.append(script)
    print(f"check-windows: {len(jobs) - failed} of {len(jobs)} sources and resources compile for Windows")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
