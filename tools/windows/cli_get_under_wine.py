#!/usr/bin/env python3
"""A whole `quarlo-cli get` of the Windows build, run under wine against the substitute service
running natively here: login, extraction, the file list and every file downloaded to disk, each
compared byte for byte with what the service serves.

usage: cli_get_under_wine.py <windows build folder>

The build talks to the service on a fixed port; the run takes a network namespace of its own
(unshare), so that a service someone else runs on this machine neither disturbs it nor is hit.
"""

import importlib.util
import json
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
PORT = 48443
sys.path.insert(0, str(ROOT / "tools"))
from ownnetwork import in_own_network  # noqa: E402

CARD = "QUARLO-DEMO-2026"
SHARE = "链接: https://pan.baidu.com/s/1markupwine 提取码: wn15"


def end_wine_server(prefix):
    subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=prefix), stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=dict(os.environ, WINEPREFIX=prefix), stderr=subprocess.DEVNULL)


def service_module():
    spec = importlib.util.spec_from_file_location("devservice", ROOT / "tools/devservice/devservice.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def expected_content(devservice, tid, fid, size):
    block = devservice.content_byte_block(tid, fid)
    return (block * (size // len(block) + 1))[:size]


def json_lines_check(program, environment, target, files):
    """The same task's files once more with --json, stdout redirected to a pipe: every file is
    already there, and the lines must reach the pipe as written (LF, no CR added by a text-mode
    stream), each one a JSON object."""
    tid = files[0].parent.name.rsplit("-", 1)[0]
    run = subprocess.run([str(ROOT / "tools/windows/wine-run"), str(program), "download", tid, "--json", "-o", target],
                         env=environment, capture_output=True, timeout=600)
    failures = []
    if run.returncode != 0:
        failures.append(f"download --json exited with {run.returncode}: {run.stderr.decode(errors='replace')}")
    if b"\r" in run.stdout:
        failures.append(f"download --json: CR in the redirected output: {run.stdout[:200]!r}")
    lines = run.stdout.split(b"\n")
    if lines[-1] != b"":
        failures.append("download --json: the output does not end with a line feed")
    events = []
    for line in lines[:-1]:
        try:
            events.append(json.loads(line)["event"])
        except (ValueError, KeyError, TypeError):
            failures.append(f"download --json: not a JSON line: {line!r}")
    if events.count("end") != len(files) or not events or events[-1] != "summary":
        failures.append(f"download --json: events {events}")
    if not failures:
        print(f"cli-get-under-wine: download --json to a pipe: {len(events)} lines, LF only")
    return failures


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    in_own_network("QUARLO_WINE_NAMESPACE")
    # Wine's server makes the sockets of its programs, in its own network namespace: a server of
    # this wine folder still running outside would connect the program to this machine's port
    # instead. End it; the next wine program starts one in here.
    prefix = os.environ.setdefault("WINEPREFIX", str(ROOT / "build/wine"))
    end_wine_server(prefix)
    devservice = service_module()
    certs = build / "certs"
    scratch = tempfile.TemporaryDirectory(prefix="quarlo-wine-get-")
    # The service sends its CA along with its certificate: wine's chain engine finds no issuer in
    # the roots that Qt's Schannel backend adds, only among the certificates the peer sent. Qt
    # then trusts the chain because its root is the configured CA; a chain the peer sends is
    # checked as on Windows.
    chain = pathlib.Path(scratch.name) / "chain.pem"
    chain.write_bytes((certs / "server.pem").read_bytes() + (certs / "ca.pem").read_bytes())
    service = subprocess.Popen([sys.executable, str(ROOT / "tools/devservice/devservice.py"), "--port", str(PORT),
                                "--cert", str(chain), "--key", str(certs / "server.key"),
                                "--step-seconds", "0.2"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for attempt in range(100):
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                break
            except OSError:
                if attempt == 99 or service.poll() is not None:
                    print("cli-get-under-wine: the substitute service did not start", file=sys.stderr)
                    return 1
                time.sleep(0.1)
        with scratch:
            target = os.path.join(scratch.name, "downloads")
            # The program from the build folder finds Qt's DLLs as on a developer's Windows machine:
            # in a folder on its PATH.
            qt = pathlib.Path(os.environ.get("QUARLO_WINDOWS_QT", ROOT / "build/windows-qt"))
            environment = dict(os.environ, QUARLO_CARD=CARD, QUARLO_WINE_DLL_PATH=str(qt / "bin"))
            program = build / "bin/quarlo-cli.exe"
            run = subprocess.run([str(ROOT / "tools/windows/wine-run"), str(program), "get", SHARE, "-o", target],
                                 env=environment, capture_output=True, timeout=600)
            output = run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
            if run.returncode != 0:
                print(output)
                print(f"cli-get-under-wine: quarlo-cli.exe exited with {run.returncode}", file=sys.stderr)
                return 1
            files = sorted(path for path in pathlib.Path(target).rglob("*") if path.is_file())
            sizes = {file["fid"]: file["size"] for file in devservice.files_for("https://pan.baidu.com/s/1markupwine")}
            failures = []
            for path in files:
                tid, fid = path.parent.name.rsplit("-", 1)
                content = path.read_bytes()
                if content != expected_content(devservice, tid, fid, sizes.get(fid, -1)):
                    failures.append(f"{path.relative_to(target)}: {len(content)} bytes, not the served ones")
                else:
                    print(f"cli-get-under-wine: {path.relative_to(target)}: {len(content)} bytes, byte for byte")
            if len(files) != len(sizes):
                failures.append(f"{len(files)} files on disk, the share has {len(sizes)}")
            if not failures:
                failures += json_lines_check(program, environment, target, files)
            if failures:
                print(output)
                print("\n".join(f"cli-get-under-wine: FAILED {failure}" for failure in failures), file=sys.stderr)
                return 1
            print(f"cli-get-under-wine: ok, {len(files)} files")
            return 0
    finally:
        service.terminate()
        service.wait()
        end_wine_server(prefix)


if __name__ == "__main__":
    sys.exit(main())
