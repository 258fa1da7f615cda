#!/usr/bin/env python3
"""The installer's own test under wine: a silent install over an older version, the registry
values and the Start-menu shortcut it leaves (read back with `wine reg query`), the installed
quarlo-cli.exe running from its folder alone, a silent uninstall that leaves nothing of ours, and
an uninstall that keeps a quarlodl: scheme which another program has taken since.

The upgrade meets the older desktop program running (its stand-in): its window goes at once when
asked to close, its process a few seconds later, as the program's does while it ends its session.
The upgrade must wait for the process, replace every file, and remove the files that only the
older version had.

A running quarlo-cli.exe must never be ended: a program that runs until it is stopped (the link
channel's test peer) stands in for it, so that a silent install meets it running.

usage: installer_under_wine.py <older setup.exe> <setup.exe> <version text> <long-running .exe>
"""

import os
import pathlib
import re
import select
import shutil
import tempfile
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
WINE_RUN = str(ROOT / "tools/windows/wine-run")
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuarloDownloader-StandIn-Test"
SCHEME_KEY = r"HKCU\Software\Classes\quarlodl"
FAILURES = []


def wine(*arguments, check=True):
    # Wine turns the console's text into the locale's encoding: UTF-8, for the Chinese values.
    result = subprocess.run([WINE_RUN, *arguments], capture_output=True, timeout=300,
                            env=dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8"))
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(arguments)}: exit {result.returncode}\n"
                           f"{result.stdout.decode(errors='replace')}{result.stderr.decode(errors='replace')}")
    return result


def query(key, name=None):
    """A value of the key (None: the default value), or None when there is none. `reg query`
    prints in the console's code page, which has no Chinese: `reg export` writes UTF-16."""
    with tempfile.TemporaryDirectory() as folder:
        exported = pathlib.Path(folder) / "key.reg"
        windows_file = "Z:" + str(exported).replace("/", "\\")
        # Once more on a failure: a wine client that starts while wine's server is ending can
        # fail at once.
        for _ in range(2):
            result = wine("reg", "export", key, windows_file, "/y", check=False)
            if result.returncode == 0:
                break
        if result.returncode != 0:  # no such key
            return None
        text = exported.read_bytes().decode("utf-16")
    section = None
    wanted = "@" if name is None else '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'
    for line in text.splitlines():
        if line.startswith("["):
            section = line[1:-1]
            continue
        if section is None or section.lower() != key.replace("HKCU", "HKEY_CURRENT_USER", 1).lower():
            continue
        if line.startswith(wanted + "="):
            value = line[len(wanted) + 1:]
            if value.startswith("dword:"):
                return str(int(value[len("dword:"):], 16))
            return value[1:-1].replace('\\"', '"').replace("\\\\", "\\")
    return None


def expect(condition, text):
    print(f"installer-under-wine: {'ok    ' if condition else 'FAILED'} {text}", flush=True)
    if not condition:
        FAILURES.append(text)


def unix_path(windows_path):
    return pathlib.Path(wine("winepath", "-u", windows_path).stdout.decode().strip())


def shortcut():
    prefix = pathlib.Path(os.environ.get("WINEPREFIX", ROOT / "build/wine"))
    return list(prefix.glob("drive_c/users/*/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/鲸梭快传.lnk"))


def uninstall(folder):
    # _?= runs the uninstaller in place, so that the run waits for it to finish.
    wine(folder + "\\uninstall.exe", "/S", "_?=" + folder)


def signed(path):
    """Whether the file carries a valid signature by the test certificate (QUARLO_TEST_SIGNING_DIR)."""
    certificate = pathlib.Path(os.environ["QUARLO_TEST_SIGNING_DIR"]) / "signing.pem"
    return subprocess.run(["osslsigncode", "verify", "-CAfile", str(certificate), "-in", str(path)],
                          capture_output=True).returncode == 0


def read_line(stream, seconds):
    ready, _, _ = select.select([stream], [], [], seconds)
    return stream.readline().strip() if ready else b""


def main():
    older, setup, version = sys.argv[1:4]
    signing = "QUARLO_TEST_SIGNING_DIR" in os.environ
    if signing:
        expect(signed(setup), "the installer is signed")
    wine(older, "/S")
    expect(query(UNINSTALL_KEY, "DisplayVersion") not in (None, version), "an older version is installed")
    older_folder = query(UNINSTALL_KEY, "InstallLocation")
    older_installed = unix_path(older_folder)
    retired = [older_installed / "retired-in-newer.txt", older_installed / "retired/retired-in-newer.dll"]
    expect(all(path.exists() for path in retired), "the older version's own files are installed")

    program_run = subprocess.Popen([WINE_RUN, f"{older_folder}\\quarlo_downloader.exe", "--window", "3000"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    read_line(program_run.stdout, 60)  # its version
    expect(read_line(program_run.stdout, 60) == b"window", "the older program runs, with its window")
    upgrade = wine(setup, "/S", check=False)
    expect(upgrade.returncode == 0, f"upgraded over the running program: exit {upgrade.returncode}")
    expect(program_run.poll() is not None, "the upgrade waited for the program's process, not its window")
    program_run.kill()
    program_run.wait()

    folder = query(UNINSTALL_KEY, "InstallLocation")
    expect(folder is not None and folder.lower().endswith(r"\appdata\local\programs\quarlodownloader-standin-test"),
           f"installed per user under %LOCALAPPDATA%\\Programs: {folder}")
    program = f"{folder}\\quarlo_downloader.exe"
    expect(query(UNINSTALL_KEY, "DisplayVersion") == version, f"upgraded silently to {version}")
    installed_program = wine(program, check=False).stdout.decode(errors="replace")
    expect(f"stand-in {version}:" in installed_program, f"the program was replaced too: {installed_program.strip()}")
    expect(not any(path.exists() for path in retired), "the files only the older version had are gone")
    if signing:
        expect(signed(unix_path(folder) / "uninstall.exe"), "the uninstaller it installed is signed")
    expect(query(UNINSTALL_KEY, "DisplayName") == "鲸梭快传", "Add/Remove Programs: name")
    expect(query(UNINSTALL_KEY, "Publisher") == "Quarlo", "Add/Remove Programs: publisher")
    expect(query(UNINSTALL_KEY, "DisplayIcon") == f'"{program}",0', "Add/Remove Programs: icon")
    size = query(UNINSTALL_KEY, "EstimatedSize")
    expect(size is not None and int(size) > 1000, f"Add/Remove Programs: size {size} KiB")
    expect(query(UNINSTALL_KEY, "UninstallString") == f'"{folder}\\uninstall.exe"', "Add/Remove Programs: uninstall")
    expect(query(SCHEME_KEY) == "URL:鲸梭快传", "scheme: URL class")
    expect(query(SCHEME_KEY, "URL Protocol") == "", "scheme: URL Protocol")
    expect(query(SCHEME_KEY + r"\DefaultIcon") == f'"{program}",0', "scheme: DefaultIcon")
    expect(query(SCHEME_KEY + r"\shell\open\command") == f'"{program}" "%1"', "scheme: open command")
    expect(len(shortcut()) == 1, "Start-menu shortcut")

    # The installed command line runs from its own folder: its DLLs and TLS plugin came along.
    installed = unix_path(folder)
    result = subprocess.run(["wine", str(installed / "quarlo-cli.exe"), "--version"], capture_output=True,
                            env={key: value for key, value in os.environ.items()
                                 if key not in ("WINEPATH", "QT_PLUGIN_PATH", "DISPLAY")},
                            timeout=120)
    expect(result.returncode == 0 and result.stdout.decode().strip() == f"quarlo-cli {version}",
           "the installed quarlo-cli.exe runs on its own")

    # A running quarlo-cli.exe (here a program that runs until stopped, in its place): a silent
    # install stops with exit code 2 and leaves it running and untouched; once it has ended, the
    # install goes through.
    holder = pathlib.Path(sys.argv[4])
    shutil.copyfile(holder, installed / "quarlo-cli.exe")
    running = subprocess.Popen([WINE_RUN, f"{folder}\\quarlo-cli.exe", "--name", "quarlo-installer-test", "--"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    ready, _, _ = select.select([running.stdout], [], [], 60)
    expect(bool(ready) and running.stdout.readline().strip() == b"listening", "a stand-in quarlo-cli.exe runs")
    refused = wine(setup, "/S", check=False)
    expect(refused.returncode == 2, f"a running quarlo-cli.exe stops a silent install: exit {refused.returncode}")
    expect(running.poll() is None, "the running quarlo-cli.exe is not ended")
    expect((installed / "quarlo-cli.exe").read_bytes() == holder.read_bytes(), "nor replaced")
    running.terminate()
    running.wait()
    wine(setup, "/S")
    expect((installed / "quarlo-cli.exe").read_bytes() != holder.read_bytes(), "once it has ended, the install goes on")

    uninstall(folder)
    expect(query(UNINSTALL_KEY, "DisplayName") is None, "uninstalled: Add/Remove Programs entry gone")
    expect(query(SCHEME_KEY + r"\shell\open\command") is None, "uninstalled: this copy's scheme gone")
    expect(not shortcut(), "uninstalled: shortcut gone")
    left = [path.name for path in installed.rglob("*") if path.name != "uninstall.exe"] if installed.exists() else []
    expect(not left, f"uninstalled: no files left {left}")

    # Another program takes the scheme after the install: the uninstall leaves it.
    wine(setup, "/S")
    other = r'"C:\Other\other.exe" "%1"'
    wine("reg", "add", SCHEME_KEY + r"\shell\open\command", "/ve", "/d", other, "/f")
    uninstall(folder)
    expect(query(SCHEME_KEY + r"\shell\open\command") == other, "another program's scheme is kept")
    wine("reg", "delete", SCHEME_KEY, "/f")

    if FAILURES:
        print(f"installer-under-wine: {len(FAILURES)} failed", file=sys.stderr)
        return 1
    print("installer-under-wine: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
