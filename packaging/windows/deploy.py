#!/usr/bin/env python3
"""The program's folder for Windows, from the one list of what it holds (deploy.list).

usage:
  deploy.py lay <build folder> <Qt for Windows folder> <out folder>
      lays the folder out afresh: exactly the listed files, nothing else; prints its size
  deploy.py release-check <folder>
      refuses a folder whose programs are a development build: the local substitute service as
      their service, or the development CA among the certificates they trust
  deploy.py compare <folder> [--windeployqt [--prune]]
      compares a folder with the list; with --windeployqt the folder is windeployqt's output,
      which also holds what the list leaves out on purpose (deploy.list's "windeployqt:" lines;
      --prune removes those) and another compiler's runtime; else it must hold exactly the
      listed files
"""

import fnmatch
import pathlib
import re
import shutil
import subprocess
import sys

LIST = pathlib.Path(__file__).with_name("deploy.list")


def read_list():
    """(installed path, source, kind) for each file, and the patterns of what windeployqt may add."""
    files, left_out = [], []
    for number, line in enumerate(LIST.read_text(encoding="utf-8").splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("windeployqt:"):
            left_out.append(line.split(":", 1)[1].strip())
            continue
        fields = line.split()
        if len(fields) not in (2, 3) or fields[1].split("/", 1)[0] not in ("build", "qt") or \
                fields[2:] not in ([], ["compiler-runtime"]):
            raise SystemExit(f"{LIST}:{number}: expected '<installed path> build/...|qt/... [compiler-runtime]'")
        files.append((fields[0], fields[1], fields[2] if len(fields) == 3 else ""))
    names = [name for name, _, _ in files]
    if len(set(names)) != len(names):
        raise SystemExit(f"{LIST}: a path is listed twice")
    return files, left_out


def folder_files(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*") if path.is_file())


def lay(build, qt, out):
    files, _ = read_list()
    roots = {"build": build, "qt": qt}
    missing = []
    if out.exists():
        shutil.rmtree(out)
    for name, source, _ in files:
        root, relative = source.split("/", 1)
        origin = roots[root] / relative
        if not origin.is_file():
            missing.append(str(origin))
            continue
        target = out / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(origin, target)
    if missing:
        print("deploy: missing:\n  " + "\n  ".join(missing), file=sys.stderr)
        return 1
    size = sum((out / name).stat().st_size for name, _, _ in files)
    print(f"deploy: {out}: {len(files)} files, {size / 1048576:.1f} MiB")
    return 0


# A development build's marks: a service on this machine, and the CA that cmake/DevCertificates.cmake
# makes (its subject's name).
LOCAL_SERVICE = re.compile(rb"https://(localhost|127\.[0-9.]+|\[::1\])[:/]")
DEVELOPMENT_CA = "Quarlo-Local-CA"
PEM = re.compile(rb"-----BEGIN CERTIFICATE-----[A-Za-z0-9+/=\s]+-----END CERTIFICATE-----")


def release_check(folder):
    files, _ = read_list()
    faults = []
    for name, source, _ in files:
        if not source.startswith("build/") or not name.endswith((".exe", ".dll")):
            continue
        data = (folder / name).read_bytes()
        local = LOCAL_SERVICE.search(data)
        if local:
            faults.append(f"{name} talks to a service on this machine ({local.group(0).decode()}...)")
        for pem in PEM.findall(data):
            subject = subprocess.run(["openssl", "x509", "-noout", "-subject"], input=pem, capture_output=True).stdout
            if DEVELOPMENT_CA.encode() in subject:
                faults.append(f"{name} trusts the development CA ({subject.decode().strip()})")
    if faults:
        print("deploy: a development build, not a release:\n  " + "\n  ".join(faults), file=sys.stderr)
        return 1
    print(f"deploy: {folder}: no development service or CA in its programs")
    return 0


def compare(folder, windeployqt, prune):
    files, left_out = read_list()
    listed = {name for name, _, kind in files if not (windeployqt and kind == "compiler-runtime")}
    present = set(folder_files(folder))
    lacking = sorted(listed - present)
    extra = sorted(present - listed)
    if windeployqt:
        accepted = [name for name in extra if any(fnmatch.fnmatch(name, pattern) for pattern in left_out)]
        extra = [name for name in extra if name not in accepted]
        if prune:
            for name in accepted:
                (folder / name).unlink()
            for path in sorted(folder.rglob("*"), key=lambda path: len(path.parts), reverse=True):
                if path.is_dir() and not any(path.iterdir()):
                    path.rmdir()
            print(f"deploy: removed {len(accepted)} files the program does not need")
    for name in lacking:
        print(f"deploy: listed but not in {folder}: {name}", file=sys.stderr)
    for name in extra:
        print(f"deploy: in {folder} but not listed: {name}", file=sys.stderr)
    if lacking or extra:
        return 1
    print(f"deploy: {folder} holds exactly the listed {len(listed)} files")
    return 0


def main(arguments):
    if len(arguments) == 4 and arguments[0] == "lay":
        return lay(*(pathlib.Path(argument) for argument in arguments[1:]))
    if len(arguments) == 2 and arguments[0] == "release-check":
        return release_check(pathlib.Path(arguments[1]))
    if len(arguments) in (2, 3, 4) and arguments[0] == "compare" and \
            arguments[2:] in ([], ["--windeployqt"], ["--windeployqt", "--prune"]):
        return compare(pathlib.Path(arguments[1]), len(arguments) > 2, len(arguments) > 3)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
