#!/usr/bin/env python3
"""The deployed desktop program for Windows, driven under wine as a person would drive it.

usage: desktop_under_wine.py <deployed folder> <windows build folder> <artifacts folder>

On an Xvfb display, against the substitute service running here, with X input only (wine offers
no accessibility bridge): it logs in with the demo card, pastes a share message, extracts, follows
the dialog to the files, downloads them all and compares each with what the service serves; a
second launch hands a slow task over and exits 0; that download is paused and resumed; closing
the window as a window manager does ends the program with 0 after the stopped download's record
reached the service. Then the window's placement at 120 and 144 DPI, that it shows nothing before
its first frame, and that a hand-off launch shows nothing. Screenshots go to the artifacts folder.

The program is started from the deployed folder alone: no WINEPATH, QT_PLUGIN_PATH or
QML2_IMPORT_PATH. Qt Quick draws through OpenGL (Mesa, through wine's opengl32) with the basic
render loop, here only: wine's shader compiler rejects Qt's Direct3D shaders, and Qt's threaded
loop can crash as a program ends under wine. The run takes a network namespace of its own, so
that the service's fixed port is this run's.
"""

import ctypes
import os
import pathlib
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tests/e2e"))
from ownnetwork import in_own_network  # noqa: E402
from service import ServiceClient  # noqa: E402
from session import wait_for  # noqa: E402

PORT = 48443
CARD = "QUARLO-DEMO-2026"
SHARE_MESSAGE = "链接: https://pan.baidu.com/s/1markupwine 提取码: wn15 复制这段内容打开"
SLOW_SHARE = "https://pan.baidu.com/s/1slowwine"
TITLE = "鲸梭快传"
# The controls at 96 DPI, from the window's client area's top left corner (the window is
# 1280x720): the fields of the login and home screens (Enter submits each).
CARD_FIELD = (639, 351)
SHARE_FIELD = (639, 520)
# With the page scrolled to its end, three finished downloads above.
DOWNLOAD_ALL_AT_END = (640, 427)
# The last download's pause (and resume) button, with the page at its end and the hand-off's
# notice in the bar at the window's bottom edge.
PAUSE_LAST_JOB_AT_END = (928, 526)
# A text cursor blinks: fewer differing pixels than this are no change of the screen.
CURSOR_PIXELS = 120


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class Display:
    """An X server of its own, and the X input and pictures of the test."""

    def __init__(self, artifacts):
        self.artifacts = artifacts
        for _ in range(5):
            number = random.randrange(200, 900)
            if pathlib.Path(f"/tmp/.X{number}-lock").exists():
                continue
            read_end, write_end = os.pipe()
            # Room for the window at 144 DPI (1920x1080 at (15,15)).
            self.server = subprocess.Popen(["Xvfb", f":{number}", "-displayfd", str(write_end), "-screen", "0",
                                            "2000x1200x24", "-nolisten", "tcp", "-noreset"],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_end,))
            os.close(write_end)
            with os.fdopen(read_end) as pipe:
                display = pipe.readline().strip()
            if display:
                self.name = ":" + display
                return
            self.server.kill()
        raise RuntimeError("no X server could be started")

    def xdotool(self, *arguments):
        return subprocess.run(["xdotool", *map(str, arguments)], env=dict(os.environ, DISPLAY=self.name),
                              capture_output=True, text=True).stdout

    def visible_windows(self):
        """The visible X windows of the program, each (id, x, y, width, height) of its client area."""
        windows = []
        for line in self.xdotool("search", "--onlyvisible", "--name", f"^{TITLE}$").split():
            geometry = self.xdotool("getwindowgeometry", "--shell", line)
            values = dict(item.split("=", 1) for item in geometry.split() if "=" in item)
            if values:
                windows.append((int(line), int(values["X"]), int(values["Y"]), int(values["WIDTH"]),
                                int(values["HEIGHT"])))
        return [window for window in windows if window[3] > 1 and window[4] > 1]

    def picture(self, name):
        path = self.artifacts / f"{name}.png"
        subprocess.run(["import", "-display", self.name, "-window", "root", str(path)], check=True)
        return path

    def colours(self, region):
        """How many colours a region (x, y, width, height) of the screen shows now, and whether
        it is all the empty screen's black."""
        x, y, width, height = region
        output = subprocess.run(["import", "-display", self.name, "-window", "root", "-crop",
                                 f"{width}x{height}+{x}+{y}", "-format", "%k %[fx:maxima]", "info:"],
                                capture_output=True, text=True).stdout.split()
        return (int(output[0]), float(output[1]) == 0) if len(output) == 2 else (0, True)

    def offer_clipboard(self, text):
        """Puts text on the display's clipboard, as copying it in another program does; wine hands
        it to the Windows clipboard. xclip owns it until stop()."""
        owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"],
                                 env=dict(os.environ, DISPLAY=self.name), stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        owner.stdin.write(text.encode())
        owner.stdin.close()
        self.owners = getattr(self, "owners", []) + [owner]

        def offered():
            check(owner.poll() is None, "xclip ended")
            return subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=dict(os.environ, DISPLAY=self.name),
                                  capture_output=True).stdout == text.encode()
        wait_for(offered, 10, "the text on the clipboard")

    def differing_pixels(self, first, second):
        result = subprocess.run(["compare", "-metric", "AE", str(first), str(second), "null:"],
                                capture_output=True, text=True)
        return int(float(result.stderr.split()[0] or 0)) if result.stderr else 0

    def close_window(self, window):
        """What a window manager sends when the user closes a window: WM_DELETE_WINDOW."""
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

        connection = x11.XOpenDisplay(self.name.encode())
        check(connection, f"cannot open the display {self.name}")
        protocols = x11.XInternAtom(connection, b"WM_PROTOCOLS", 0)
        delete = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
        event = ClientMessage(type=33, send_event=1, display=connection, window=window, message_type=protocols,
                              format=32)
        event.data[0], event.data[1] = delete, 0  # CurrentTime
        x11.XSendEvent(connection, window, 0, 0, ctypes.byref(event))
        x11.XFlush(connection)
        x11.XCloseDisplay(connection)

    def stop(self):
        for owner in getattr(self, "owners", []):
            owner.kill()
            owner.wait()
        self.server.terminate()
        self.server.wait()


class Wine:
    """A wine folder of the test's own, with the X display driver, at a given DPI."""

    def __init__(self, prefix, display, home):
        self.environment = dict(os.environ, WINEPREFIX=str(prefix), DISPLAY=display, HOME=str(home),
                                WINEDEBUG="-all,warn+seh", WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
                                QSG_RHI_BACKEND="opengl", QSG_RENDER_LOOP="basic", LANG="C.UTF-8")
        for name in ("WINEPATH", "QT_PLUGIN_PATH", "QML2_IMPORT_PATH", "QT_QPA_PLATFORM", "QT_QUICK_BACKEND"):
            self.environment.pop(name, None)
        self.prefix = prefix
        self.end_server()
        shutil.rmtree(prefix, ignore_errors=True)
        subprocess.run(["wine", "wineboot", "-i"], env=self.environment, capture_output=True)
        # The faces Windows has and the program names (Segoe UI, Microsoft YaHei UI), given by
        # faces of this machine, as a Windows machine would have them.
        for face, replacement in (("Segoe UI", "DejaVu Sans"), ("Microsoft YaHei UI", "WenQuanYi Micro Hei")):
            subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine\Fonts\Replacements", "/v", face, "/d",
                            replacement, "/f"], env=self.environment, capture_output=True, check=True)
        self.end_server()

    def set_dpi(self, dpi):
        subprocess.run(["wine", "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD",
                        "/d", str(dpi), "/f"], env=self.environment, capture_output=True, check=True)
        self.end_server()  # a new session reads it

    def start(self, program, *arguments, log):
        return subprocess.Popen(["wine", str(program), *arguments], env=self.environment, stdout=log,
                                stderr=subprocess.STDOUT)

    def windows(self, probe):
        """Windows' own view of the top-level windows (tools/windows/windowprobe.cpp)."""
        output = subprocess.run(["wine", str(probe)], env=self.environment, capture_output=True).stdout
        rows = []
        for line in output.decode("utf-8", errors="replace").splitlines():
            fields = line.split("\t")
            if len(fields) == 9:
                rows.append({"process": int(fields[1]), "visible": fields[2] == "1",
                             "frame": tuple(int(value) for value in fields[3:7]), "class": fields[7],
                             "title": fields[8]})
        return rows

    def end_server(self):
        subprocess.run(["wineserver", "-k"], env=self.environment, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.environment, stderr=subprocess.DEVNULL)


def start_service(build, scratch, log):
    certs = build / "certs"
    # The CA travels with the certificate: wine's chain engine finds the issuer only among the
    # certificates the peer sends (see cli_get_under_wine.py).
    chain = scratch / "chain.pem"
    chain.write_bytes((certs / "server.pem").read_bytes() + (certs / "ca.pem").read_bytes())
    service = subprocess.Popen([sys.executable, "-u", str(ROOT / "tools/devservice/devservice.py"), "--port", str(PORT),
                                "--cert", str(chain), "--key", str(certs / "server.key"), "--step-seconds", "0.5"],
                               stdout=log, stderr=subprocess.STDOUT)

    def answers():
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return True
        except OSError:
            check(service.poll() is None, "the substitute service ended")
            return False
    wait_for(answers, 20, "the substitute service")
    return service


class Run:
    def __init__(self, deployed, build, artifacts):
        self.deployed, self.build, self.artifacts = deployed, build, artifacts
        self.program = deployed / "quarlo_downloader.exe"
        self.probe = build / "tests/windowprobe.exe"
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="quarlo-wine-desktop-"))
        self.display = Display(artifacts)
        self.home = self.scratch / "home"
        self.home.mkdir()
        self.wine = Wine(build / "wine-desktop", self.display.name, self.home)
        self.processes = []

    def log(self, name):
        return open(self.artifacts / f"{name}.log", "w")

    def launch(self, *arguments, name="program"):
        process = self.wine.start(self.program, *arguments, log=self.log(name))
        self.processes.append(process)
        return process

    def window(self, process, size=(1280, 720)):
        """The program's window once it is shown, with something drawn in it: (id, x, y, w, h);
        with size None, whatever its size."""
        def shown():
            check(process.poll() is None, f"the program ended with {process.returncode} before its window showed")
            windows = [window for window in self.display.visible_windows() if size is None or window[3:] == size]
            return windows[0] if windows else None
        window = wait_for(shown, 120, "the program's window", interval=0.05)
        # Nothing is seen before its first frame: until the window shows that frame, its place
        # shows the empty screen (it is mapped fully transparent), never a plain background.
        def drawn():
            colours, empty = self.display.colours(window[1:])
            check(colours > 16 or empty, f"the window was seen before its first frame ({colours} colours)")
            return colours > 16
        wait_for(drawn, 60, "the window's first frame", interval=0.05)
        return window

    def scroll_to_end(self, window):
        self.display.xdotool("mousemove", window[1] + window[3] - 100, window[2] + window[4] // 2)
        for _ in range(4):
            self.display.xdotool("click", "--repeat", "15", "--delay", "10", "5")

    def click(self, window, point):
        self.display.xdotool("mousemove", window[1] + point[0], window[2] + point[1], "click", "1")

    def keys(self, *names):
        self.display.xdotool("key", "--delay", "60", *names)

    def type(self, text):
        self.display.xdotool("type", "--delay", "40", text)

    def settled_picture(self, name, changed_from=None, timeout=30):
        """A screenshot once the screen has stopped changing (a text cursor's blinking aside) and,
        given changed_from (an earlier screenshot's path), once it differs from that one."""
        path = self.artifacts / f"{name}.png"
        previous = self.artifacts / f"{name}.previous.png"
        deadline = time.monotonic() + timeout
        self.display.picture(name)
        while True:
            time.sleep(0.3)
            path.replace(previous)
            self.display.picture(name)
            still = self.display.differing_pixels(previous, path) < CURSOR_PIXELS
            if still and (changed_from is None or self.display.differing_pixels(changed_from, path) >= CURSOR_PIXELS):
                previous.unlink()
                return path
            check(time.monotonic() < deadline, f"the screen did not settle for {name}")

    def stop(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
        self.wine.end_server()
        self.display.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)


def downloads_folder(run):
    candidates = list(run.wine.prefix.glob("drive_c/users/*/Documents/Quarlo下载")) + \
        list(run.home.glob("Documents/Quarlo下载"))
    return candidates[0] if candidates else None


def all_arrived(folder, tid, files):
    for entry in files:
        job = folder / f"{tid}-{entry['fid']}"
        names = [path for path in job.iterdir()] if job.is_dir() else []
        if len(names) != 1 or names[0].suffix == ".part" or names[0].stat().st_size != entry["size"]:
            return False
    return True


def check_files(folder, tid, files, service):
    for entry in files:
        job = folder / f"{tid}-{entry['fid']}"
        names = sorted(path.name for path in job.iterdir()) if job.is_dir() else []
        check(len(names) == 1 and not names[0].endswith(".part"), f"{job}: {names}")
        data = (job / names[0]).read_bytes()
        check(data == service.content(tid, entry["fid"]), f"{entry['name']}: not the bytes the service serves")
        print(f"desktop-under-wine: {entry['name']}: {len(data)} bytes, byte for byte")


def the_flow(run):
    program = run.launch()
    window = run.window(program)
    login = run.settled_picture("1-login")

    # Log in: the card field, then Enter.
    run.click(window, CARD_FIELD)
    run.type(CARD)
    run.keys("Return")
    service = ServiceClient(run.build / "certs/ca.pem", CARD)
    home = run.settled_picture("2-home", changed_from=login)

    # Paste a share message into its field, then extract.
    run.display.offer_clipboard(SHARE_MESSAGE)
    # After the login the share field has the focus already (its frame is lit): the click changes
    # nothing to see.
    run.click(window, SHARE_FIELD)
    focused = run.settled_picture("3-share-focused")
    run.keys("ctrl+v")
    run.settled_picture("3-share", changed_from=focused)
    run.keys("Return")  # submits the share from its field
    wait_for(lambda: (service.latest_task() or {}).get("status") == "ready", 60, "the extraction to be ready",
             interval=0.3)
    task = service.latest_task()
    tid = task["tid"]
    files = service.files(tid)
    shared = run.artifacts / "3-share.png"
    done = run.settled_picture("4-extraction-done", changed_from=shared)
    run.keys("Return")  # the dialog's default button, 查看文件, has the focus
    run.settled_picture("5-files", changed_from=done)

    # Download them all: the button sits above the downloads, at the page's end.
    run.scroll_to_end(window)
    listed = run.settled_picture("6-files-end")
    run.click(window, DOWNLOAD_ALL_AT_END)
    folder = wait_for(lambda: downloads_folder(run), 60, "the downloads folder")
    wait_for(lambda: all_arrived(folder, tid, files), 120, "every download to finish", interval=0.3)
    check_files(folder, tid, files, service)
    run.scroll_to_end(window)
    run.settled_picture("7-downloads", changed_from=listed)

    # A second launch hands a task over and ends with 0, showing nothing; the first downloads it.
    slow = service.extract_until_ready(SLOW_SHARE)
    second = run.launch(f"quarlodl://download?tid={slow}", name="second-launch")
    while second.poll() is None:
        shown = run.display.visible_windows()
        check(len(shown) == 1, f"the hand-off launch showed a window: {shown}")
        time.sleep(0.05)
    check(second.returncode == 0, f"the hand-off launch ended with {second.returncode}")
    part = folder / f"{slow}-1" / "慢速文件.bin.part"
    wait_for(lambda: part.exists() and part.stat().st_size > 0, 60, "the handed-over download to start", interval=0.2)
    run.settled_picture("8-handoff")
    run.keys("Escape")  # closes the task's progress dialog
    run.scroll_to_end(window)
    run.display.picture("9-slow-running")

    # Pause the running download, then resume it.
    def records(status):
        return [report for report in service.telemetry() if report.get("tid") == slow and report.get("status") == status]
    run.click(window, PAUSE_LAST_JOB_AT_END)
    wait_for(lambda: records("paused"), 30, "the paused download's record", interval=0.3)
    paused_size = part.stat().st_size
    time.sleep(1.5)  # nothing may arrive while it is paused
    check(part.stat().st_size == paused_size, "the paused download went on writing")
    run.display.picture("10-paused")
    run.click(window, PAUSE_LAST_JOB_AT_END)  # the resume button takes the pause button's place
    wait_for(lambda: part.exists() and part.stat().st_size > paused_size, 30, "the resumed download to go on",
             interval=0.2)
    run.display.picture("11-resumed")

    # Close the window as a window manager does: the running download is paused and its record
    # reaches the service, then the program ends with 0.
    paused_before = len(records("paused"))
    run.display.close_window(window[0])
    try:
        code = program.wait(30)
    except subprocess.TimeoutExpired:
        code = None
    check(code == 0, f"closing the window did not end the program with 0 (exit {code})")
    check(len(records("paused")) > paused_before, "the stopped download's record did not reach the service")
    check(part.exists(), "closing the program lost the temporary file")
    print("desktop-under-wine: the whole flow passed, closing ended the program with 0")


# The window's frame at each DPI: 1280x720 at (10,10) scaled, products cut toward zero.
PLACEMENTS = {96: (10, 10, 1280, 720), 120: (12, 12, 1600, 900), 144: (15, 15, 1920, 1080)}


def placements(run):
    """At each DPI: the frame's place and size as Windows reports it, nothing shown before the
    first frame, a hand-off launch that shows nothing and exits 0, closing that ends with 0."""
    failures = []
    for dpi, expected in PLACEMENTS.items():
        run.wine.set_dpi(dpi)
        program = run.launch(name=f"program-{dpi}dpi")
        window = run.window(program, size=None)
        run.display.picture(f"dpi-{dpi}")
        frames = [row["frame"] for row in run.wine.windows(run.probe)
                  if row["visible"] and row["title"] == TITLE and row["class"].startswith("Qt")]
        if frames != [expected]:
            failures.append(f"at {dpi} DPI the window's frame is {frames}, expected {expected} (x, y, width, height)")
        second = run.launch("quarlodl://download?tid=tnotatask", name=f"handoff-{dpi}dpi")
        while second.poll() is None:
            shown = run.display.visible_windows()
            if len(shown) != 1:
                failures.append(f"at {dpi} DPI the hand-off launch showed a window: {shown}")
                break
            time.sleep(0.05)
        if second.wait(60) != 0:
            failures.append(f"at {dpi} DPI the hand-off launch ended with {second.returncode}")
        run.display.close_window(window[0])
        try:
            code = program.wait(30)
        except subprocess.TimeoutExpired:
            code = None
        if code != 0:
            failures.append(f"at {dpi} DPI closing the window ended the program with {code}")
            program.kill()
        print(f"desktop-under-wine: {dpi} DPI: frame {frames}")
    check(not failures, "\n".join(failures))


def main():
    in_own_network("QUARLO_WINE_DESKTOP_NAMESPACE")
    deployed, build, artifacts = (pathlib.Path(argument).resolve() for argument in sys.argv[1:4])
    shutil.rmtree(artifacts, ignore_errors=True)
    artifacts.mkdir(parents=True)
    run = Run(deployed, build, artifacts)
    service_process = None
    try:
        service_process = start_service(build, run.scratch, run.log("devservice"))
        the_flow(run)
        placements(run)
    except BaseException:
        run.display.picture("failure")
        raise
    finally:
        if service_process is not None:
            service_process.terminate()
            service_process.wait()
        run.stop()
    print("desktop-under-wine: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
