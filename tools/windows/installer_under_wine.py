#!/usr/bin/env python3
"""The installer's own test under wine, with the real desktop program: a silent install over an
older version, the registry values and the Start-menu shortcut it leaves (read back with `wine
reg`), the installed program started from its shortcut's target (its window draws, a second
launch hands a link over and exits 0, closing the window ends it with 0), the installed
quarlo-cli.exe running from its folder alone, an upgrade while the program runs (the upgrade asks
its window to close and waits for its process), a silent uninstall that leaves nothing of ours,
and an uninstall that keeps a quarlodl: scheme which another program has taken since.

A running quarlo-cli.exe must never be ended: a program that runs until it is stopped (the link
channel's test peer) stands in for it, so that a silent install meets it running.

usage: installer_under_wine.py <older setup.exe> <setup.exe> <version text> <deployed folder>
                               <windows build folder> <artifacts folder>

On an Xvfb display of its own, in a wine folder of its own (<windows build folder>/wine-installer)
with the X display driver, Qt Quick drawing through OpenGL (see desktop_under_wine.py).
"""

import os
import pathlib
import select
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools/windows"))
sys.path.insert(0, str(ROOT / "tests/e2e"))
from desktop_under_wine import Display, Wine  # noqa: E402
from session import wait_for  # noqa: E402

UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuarloDownloader-DevBuild-Test"
SCHEME_KEY = r"HKCU\Software\Classes\quarlodl"
FAILURES = []
ENVIRONMENT = {}


def wine(*arguments, check=True):
    # Wine turns the console's text into the locale's encoding: UTF-8, for the Chinese values.
    result = subprocess.run(["wine", *arguments], capture_output=True, timeout=300,
                            env=dict(ENVIRONMENT, LANG="C.UTF-8", LC_ALL="C.UTF-8"))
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
    prefix = pathlib.Path(ENVIRONMENT["WINEPREFIX"])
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


def shortcut_target(link):
    """The local path a shell link (.lnk) points to: its LinkInfo's LocalBasePath."""
    data = link.read_bytes()
    flags = int.from_bytes(data[0x14:0x18], "little")
    offset = 0x4C
    if flags & 0x1:  # HasLinkTargetIDList
        offset += 2 + int.from_bytes(data[offset:offset + 2], "little")
    if not flags & 0x2:  # HasLinkInfo
        return None
    base = offset + int.from_bytes(data[offset + 16:offset + 20], "little")
    return data[base:data.index(b"\0", base)].decode("mbcs" if os.name == "nt" else "latin-1")


def start_from_shortcut(log):
    """The program as the Start menu starts it: the shortcut's target, with its arguments none."""
    target = shortcut_target(shortcut()[0])
    expect(target is not None and target.lower().endswith("\\quarlo_downloader.exe"), f"the shortcut's target: {target}")
    return subprocess.Popen(["wine", target], env=ENVIRONMENT, stdout=log, stderr=subprocess.STDOUT)


def drawn_window(display, process):
    def shown():
        if process.poll() is not None:
            raise AssertionError(f"the program ended with {process.returncode} before its window showed")
        windows = display.visible_windows()
        return windows[0] if windows and display.colours(windows[0][1:])[0] > 16 else None
    try:
        return wait_for(shown, 120, "the installed program's window", interval=0.1)
    except (TimeoutError, AssertionError) as failure:
        expect(False, str(failure))
        return None


def ended(process, seconds):
    try:
        return process.wait(seconds)
    except subprocess.TimeoutExpired:
        return None


def main():
    older, setup, version, deployed, build, artifacts = sys.argv[1:7]
    deployed, build, artifacts = pathlib.Path(deployed), pathlib.Path(build).resolve(), pathlib.Path(artifacts)
    shutil.rmtree(artifacts, ignore_errors=True)
    artifacts.mkdir(parents=True)
    display = Display(artifacts)
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="quarlo-wine-installer-"))
    home = scratch / "home"
    home.mkdir()
    prefix = Wine(build / "wine-installer", display.name, home)
    ENVIRONMENT.update(prefix.environment)
    try:
        return run(older, setup, version, deployed, build, artifacts, display)
    finally:
        prefix.end_server()
        display.stop()
        shutil.rmtree(scratch, ignore_errors=True)


def run(older, setup, version, deployed, build, artifacts, display):
    signing = "QUARLO_TEST_SIGNING_DIR" in os.environ
    if signing:
        expect(signed(setup), "the installer is signed")
    wine(older, "/S")
    expect(query(UNINSTALL_KEY, "DisplayVersion") not in (None, version), "an older version is installed")
    older_folder = query(UNINSTALL_KEY, "InstallLocation")
    older_installed = unix_path(older_folder)
    retired = [older_installed / "retired-in-newer.txt", older_installed / "retired/retired-in-newer.dll"]
    expect(all(path.exists() for path in retired), "the older version's own files are installed")

    # The installed older program, started from its shortcut: it draws, a second launch hands a
    # link over and ends with 0, and closing its window ends it with 0.
    expect(len(shortcut()) == 1, "the older version's Start-menu shortcut")
    program_run = start_from_shortcut(open(artifacts / "older-program.log", "w"))
    window = drawn_window(display, program_run)
    expect(window is not None, "the installed program's window draws")
    display.picture("older-program")
    # (Not through wine(): a program it starts may hold its output open.)
    handoff = subprocess.Popen(["wine", f"{older_folder}\\quarlo_downloader.exe", "quarlodl://download?tid=tinstallertest"],
                               env=ENVIRONMENT, stdout=open(artifacts / "handoff.log", "w"), stderr=subprocess.STDOUT)
    expect(ended(handoff, 60) == 0, f"a second launch hands its link over: exit {handoff.returncode}")
    expect(len(display.visible_windows()) == 1, "the second launch showed no window of its own")
    if window is not None:
        display.close_window(window[0])
    expect(ended(program_run, 30) == 0, f"closing the window ends the program with 0: {program_run.returncode}")
    program_run.kill()
    program_run.wait()

    # An upgrade while it runs: the upgrade closes it and waits for its process.
    program_run = start_from_shortcut(open(artifacts / "older-program-upgraded.log", "w"))
    expect(drawn_window(display, program_run) is not None, "the older program runs again, with its window")
    upgrade = wine(setup, "/S", check=False)
    expect(upgrade.returncode == 0, f"upgraded over the running program: exit {upgrade.returncode}")
    expect(program_run.poll() is not None, "the upgrade waited for the program's process, not its window")
    expect(ended(program_run, 5) == 0, f"the program it closed ended with 0: {program_run.returncode}")
    program_run.kill()
    program_run.wait()

    folder = query(UNINSTALL_KEY, "InstallLocation")
    expect(folder is not None and folder.lower().endswith(r"\appdata\local\programs\quarlodownloader-devbuild-test"),
           f"installed per user under %LOCALAPPDATA%\\Programs: {folder}")
    program = f"{folder}\\quarlo_downloader.exe"
    expect(query(UNINSTALL_KEY, "DisplayVersion") == version, f"upgraded silently to {version}")
    expect((unix_path(folder) / "quarlo_downloader.exe").read_bytes() == (deployed / "quarlo_downloader.exe").read_bytes(),
           "the program was replaced too")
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
                            env=ENVIRONMENT, timeout=120)
    expect(result.returncode == 0 and result.stdout.decode().strip() == f"quarlo-cli {version}",
           "the installed quarlo-cli.exe runs on its own")

    # A running quarlo-cli.exe (here a program that runs until stopped, in its place): a silent
    # install stops with exit code 2 and leaves it running and untouched; once it has ended, the
    # install goes through.
    holder = build / "tests/quarlo_linkpeer.exe"
    shutil.copyfile(holder, installed / "quarlo-cli.exe")
    running = subprocess.Popen(["wine", f"{folder}\\quarlo-cli.exe", "--name", "quarlo-installer-test", "--"],
                               env=ENVIRONMENT, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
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

    # A silent uninstall with the program running: it closes the program and waits for it.
    program_run = start_from_shortcut(open(artifacts / "program-uninstalled.log", "w"))
    expect(drawn_window(display, program_run) is not None, "the installed program runs, with its window")
    uninstall(folder)
    expect(ended(program_run, 5) == 0, f"the uninstall closed the running program, which ended with 0: "
                                       f"{program_run.returncode}")
    program_run.kill()
    program_run.wait()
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
