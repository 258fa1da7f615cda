"""The desktop session of the end-to-end test: an X server, a session bus with the
accessibility bus, the substitute service and the program, each started and stopped here."""

import os
import random
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

SERVICE_PORT = 48443  # compiled into the dev and ci builds


def wait_for(condition, timeout, what, interval=0.05):
    """Polls condition() until it gives a true value, which it returns."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def port_open(port):
    with socket.socket() as probe:
        probe.settimeout(0.2)
        return probe.connect_ex(("127.0.0.1", port)) == 0


class Session:
    def __init__(self, build, artifacts):
        self.build = Path(build)
        self.artifacts = Path(artifacts)
        self.processes = []
        self.root = Path(tempfile.mkdtemp(prefix="quarlo-e2e-"))
        self.home = self.root / "home"
        self.runtime = self.root / "runtime"
        self.home.mkdir()
        self.runtime.mkdir(mode=0o700)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "0",
        }
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]

    def start(self, command, log, **kwargs):
        process = subprocess.Popen(command, env=self.env, stdout=log, stderr=subprocess.STDOUT, **kwargs)
        self.processes.append(process)
        return process

    def log(self, name):
        return open(self.artifacts / f"{name}.log", "w")

    def start_desktop(self):
        # A display number away from the usual ones, and the server must answer before anything
        # uses it: the X socket folder is shared with whatever else runs on this machine.
        # -noreset: by default the server resets when its last client leaves, and refuses the
        # clients that come meanwhile; the probes and the accessibility launcher come and go while
        # the program connects.
        for attempt in range(5):
            number = random.randrange(200, 900)
            if Path(f"/tmp/.X{number}-lock").exists():
                continue
            read_end, write_end = os.pipe()
            server = self.start(["Xvfb", f":{number}", "-displayfd", str(write_end), "-screen", "0", "1400x900x24",
                                 "-nolisten", "tcp", "-noreset"], self.log(f"xvfb-{attempt}"), pass_fds=(write_end,))
            os.close(write_end)
            with os.fdopen(read_end) as pipe:
                display = pipe.readline().strip()
            self.env["DISPLAY"] = ":" + display
            self.x_server = server
            try:
                if display:
                    wait_for(self.display_answers, 10, "the X server")
                    break
            except TimeoutError:
                pass
            server.kill()
        else:
            raise RuntimeError("no X server could be started")
        bus = self.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"], subprocess.PIPE)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        self.start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], self.log("at-spi"))
        wait_for(self.accessibility_bus_ready, 20, "the accessibility bus")

    def describe_display(self):
        """What the X server looks like now, for a failure to connect to it."""
        number = self.env["DISPLAY"].lstrip(":")
        server = self.x_server.poll()
        return (f"X server :{number} {'running' if server is None else f'ended with {server}'}, "
                f"socket {'present' if Path(f'/tmp/.X11-unix/X{number}').exists() else 'absent'}, "
                f"a new client {'connects' if self.display_answers() else 'is refused'}")

    def display_answers(self):
        return subprocess.run(["xdotool", "getdisplaygeometry"], env=self.env, capture_output=True).returncode == 0

    def accessibility_bus_ready(self):
        result = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                 "org.a11y.Bus.GetAddress"], env=self.env, capture_output=True)
        return result.returncode == 0

    def start_service(self, probe_port):
        if port_open(SERVICE_PORT):
            raise RuntimeError(f"port {SERVICE_PORT} is taken (is ./dev run going?); the build talks to it")
        certs = self.build / "certs"
        root = Path(__file__).resolve().parents[2]
        self.start(["/usr/bin/python3", "-u", str(root / "tools/devservice/devservice.py"), "--port", str(SERVICE_PORT),
                    "--cert", str(certs / "server.pem"), "--key", str(certs / "server.key"),
                    "--markup-probe-port", str(probe_port), "--step-seconds", "1"],
                   self.log("devservice"))
        wait_for(lambda: port_open(SERVICE_PORT), 20, "the substitute service")

    def program_environment(self):
        env = dict(self.env)
        env.update({"QT_QPA_PLATFORM": "xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
                    "QT_ACCESSIBILITY": "1", "QT_QUICK_BACKEND": "software"})
        return env

    def launch_program(self, *arguments, log_name="program"):
        process = subprocess.Popen([str(self.build / "bin/quarlo_downloader"), *arguments],
                                   env=self.program_environment(), stdout=self.log(log_name),
                                   stderr=subprocess.STDOUT)
        self.processes.append(process)
        return process

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def drive_window(build, artifacts, probe_port, run):
    """Runs run(session, desk) against the built program in a display, buses and substitute service
    of its own, with a screenshot of the failure; the artifacts folder starts empty."""
    import desktop as accessibility

    build, artifacts = Path(build).resolve(), Path(artifacts).resolve()
    shutil.rmtree(artifacts, ignore_errors=True)
    artifacts.mkdir(parents=True)
    session = Session(build, artifacts)
    try:
        session.start_desktop()
        session.start_service(probe_port)
        os.environ.update(session.env)
        accessibility.use_buses()
        desk = accessibility.Desktop(session.program_environment())
        try:
            run(session, desk)
        except BaseException:
            desk.screenshot(artifacts / "failure.png")
            raise
    finally:
        session.stop()
