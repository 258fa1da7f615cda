#!/usr/bin/env python3
"""The Debian packages installed for real, into a clean Debian 12 root made for the purpose.

usage: check_package.py <build folder> [--mirror URL] [--keep]

The build folder is the release build that `./dev package-linux` packaged (its CMakeCache.txt
tells the service root and storage settings the programs were built with; its packages/ holds
the .deb files). In a fresh `debootstrap --variant=minbase bookworm` root, each package in turn:

- quarlo-cli: installed with apt from the file, without recommended packages; it must pull in
  no graphics library;
- quarlo-downloader: installed the same way, then its recommended packages;

and for each: `quarlo-cli --version`; a whole `quarlo-cli get` from the installed files against the
substitute service (tools/devservice), every file compared byte for byte; the bash completion;
for quarlo-downloader also the installed desktop program, started offscreen, taking a link over
from a second launch and ending on SIGTERM, and `xdg-mime query default x-scheme-handler/quarlodl`
naming its desktop entry, and quarlo-cli installed over it, which apt must let replace it. Then the
package is purged and its automatically installed dependencies removed: none of its files, and
nothing else new, may be left in the root.

The installed programs are release builds: they call the service root they were built with and
trust the system's authorities only. The run gives them both through the root's own system
settings, no special build: /etc/hosts sends the service's host and a storage host under the
storage domain to the loopback device, and the root's authority store (update-ca-certificates)
holds a CA made for this run, which signed the substitute service's certificate. The service and
the programs run in a network namespace of their own, with only that loopback device.
"""

import argparse
import importlib.util
import os
import pathlib
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from urllib.parse import urlsplit

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPOSITORY / "tools"))
from ownnetwork import in_own_network  # noqa: E402

CARD = "QUARLO-DEMO-2026"
SHARE_LINK = "https://pan.baidu.com/s/1markuppackage"
SHARE = f"链接: {SHARE_LINK} 提取码: pk12"
# Inside the root: scratch space of this run, left out of the comparison and removed at the end.
SCRATCH = "/var/tmp/quarlo-package-check"
LOCAL_CA = "/usr/local/share/ca-certificates/quarlo-package-check.crt"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# What changes in any root as packages come and go, outside what the packages own.
VOLATILE = ("proc", "dev", "sys", "run", "tmp", "var/tmp", "var/cache", "var/log", "var/lib/apt", "var/lib/dpkg",
            "var/lib/systemd/deb-systemd-helper-enabled", "etc/ld.so.cache")
GRAPHICS_LIBRARIES = ("libqt6gui6", "libqt6qml6", "libqt6quick6", "libgl1", "libegl1", "libx11-6", "libxcb1")


class Failure(Exception):
    pass


class Root:
    """A Debian root; commands run in it with /proc and /dev, in a mount namespace of their own."""

    def __init__(self, path):
        self.path = pathlib.Path(path)

    def host_path(self, inside):
        return self.path / inside.lstrip("/")

    def command(self, command, environment):
        """`command` for the root's shell, as a command line here: in a mount namespace of its
        own with /proc and /dev, ended with its caller, in a clean environment."""
        variables = {"PATH": PATH, "HOME": f"{SCRATCH}/home", "LANG": "C.UTF-8",
                     "DEBIAN_FRONTEND": "noninteractive", "XDG_RUNTIME_DIR": f"{SCRATCH}/runtime"}
        variables.update(environment or {})
        inside = ["chroot", str(self.path), "/usr/bin/env", "-i",
                  *(f"{name}={value}" for name, value in variables.items()), "/bin/sh", "-c", command]
        mounts = (f"mount --rbind /dev {shlex.quote(str(self.path / 'dev'))} && "
                  f"mount -t proc proc {shlex.quote(str(self.path / 'proc'))} && exec {shlex.join(inside)}")
        return ["unshare", "--mount", "--fork", "--kill-child", "sh", "-c", mounts]

    def run(self, command, environment=None, check=True, timeout=1200):
        try:
            run = subprocess.run(self.command(command, environment), capture_output=True, text=True,
                                 timeout=timeout)
        except subprocess.TimeoutExpired as expired:
            raise Failure(f"in the root: {command}: still running after {timeout} s") from expired
        if check and run.returncode != 0:
            raise Failure(f"in the root: {command}: exit {run.returncode}\n{run.stdout}{run.stderr}")
        return run

    def start(self, command, environment=None):
        """A command in the root that keeps running: its process, with output to pipes."""
        return subprocess.Popen(self.command("exec " + command, environment), stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)

    def snapshot(self):
        """Every path in the root outside the volatile ones, with its kind."""
        paths = {}
        skipped = {self.path / part for part in VOLATILE} | {self.host_path(SCRATCH)}
        for folder, folders, files in os.walk(self.path):
            here = pathlib.Path(folder)
            folders[:] = [name for name in folders if here / name not in skipped]
            for name in folders + files:
                path = here / name
                if path in skipped:
                    continue
                kind = "link" if path.is_symlink() else "folder" if path.is_dir() else "file"
                paths["/" + str(path.relative_to(self.path))] = kind
        return paths


def log(text):
    print(f"check-package: {text}", flush=True)


def cache_value(build, name):
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    return ""


def release_settings(build):
    """What the packaged programs were built with; they must be release builds."""
    settings = {name: cache_value(build, name) for name in (
        "CMAKE_BUILD_TYPE", "QUARLO_SERVICE_ROOT", "QUARLO_STORAGE_DOMAIN", "QUARLO_STORAGE_PORT",
        "QUARLO_TRUST_DEV_CA", "QUARLO_DEV_CERTIFICATES", "QUARLO_EXTRA_CA_FILE", "CMAKE_PROJECT_VERSION")}
    if settings["CMAKE_BUILD_TYPE"] != "Release" or settings["QUARLO_TRUST_DEV_CA"] not in ("OFF", "") \
            or settings["QUARLO_DEV_CERTIFICATES"] != "OFF":
        raise Failure(f"{build} is not a release build: {settings}")
    return settings


def version_text(version):
    parts = version.split(".")
    return ".".join(parts[:3]) + "+" + parts[3]


def make_root(folder, mirror):
    """A fresh minimal Debian 12 with its update and security archives, able to run apt. The
    untouched debootstrap result is kept beside it as a tar file and unpacked again by the next
    run of the day on this machine; a clean clone (CI) always runs debootstrap."""
    if folder.exists():
        shutil.rmtree(folder)
    folder.parent.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    pristine = folder.parent / "bookworm-minbase.tar"
    if pristine.exists() and time.time() - pristine.stat().st_mtime < 24 * 3600:
        folder.mkdir()
        subprocess.run(["tar", "-xf", str(pristine), "-C", str(folder)], check=True)
        made = "unpacked from today's debootstrap"
    else:
        debootstrap = shutil.which("debootstrap") or "/usr/sbin/debootstrap"
        run = subprocess.run([debootstrap, "--variant=minbase", "bookworm", str(folder), mirror],
                             capture_output=True, text=True)
        if run.returncode != 0:
            raise Failure(f"debootstrap failed:\n{run.stdout[-3000:]}{run.stderr[-3000:]}")
        subprocess.run(["tar", "-cf", str(pristine), "-C", str(folder), "."], check=True)
        made = "made with debootstrap"
    root = Root(folder)
    security = mirror.rstrip("/") + "-security"
    root.host_path("/etc/apt/sources.list").write_text(
        f"deb {mirror} bookworm main\ndeb {mirror} bookworm-updates main\ndeb {security} bookworm-security main\n")
    shutil.copy("/etc/resolv.conf", root.host_path("/etc/resolv.conf"))
    # No service of a package starts in here.
    policy = root.host_path("/usr/sbin/policy-rc.d")
    policy.write_text("#!/bin/sh\nexit 101\n")
    policy.chmod(0o755)
    root.run("apt-get update -q")
    log(f"clean Debian 12 root {made}, apt ready, in {time.monotonic() - started:.0f} s")
    return root


def make_certificates(folder, names):
    """A CA of this run, and a server certificate for the given host names signed by it."""
    folder.mkdir(parents=True, exist_ok=True)
    extension = folder / "server.ext"
    extension.write_text("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                         "extendedKeyUsage=serverAuth\nsubjectAltName=" + ",".join(f"DNS:{n}" for n in names) + "\n")
    steps = [
        ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Quarlo package check CA",
         "-keyout", "ca.key", "-out", "ca.pem", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={names[0]}", "-keyout", "server.key",
         "-out", "server.csr"],
        ["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
         "-extfile", "server.ext", "-out", "server.pem"],
    ]
    for step in steps:
        subprocess.run(["openssl", *step], cwd=folder, check=True, capture_output=True)


def devservice_module():
    spec = importlib.util.spec_from_file_location("devservice", REPOSITORY / "tools/devservice/devservice.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def wait_for_port(port, service):
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if service.poll() is not None:
                raise Failure(f"the substitute service ended: {service.stderr.read()}")
            time.sleep(0.1)
    raise Failure("the substitute service did not start")


def check_get(root, settings):
    """Inside a network namespace of its own: a whole `quarlo-cli get` of the installed program
    against the substitute service, under the release build's own host names."""
    in_own_network("QUARLO_PACKAGE_CHECK_NETWORK")
    service_root = urlsplit(settings["QUARLO_SERVICE_ROOT"])
    service_host, service_port = service_root.hostname, service_root.port or 443
    storage_port = int(settings["QUARLO_STORAGE_PORT"] or 443)
    storage_host = "d1." + settings["QUARLO_STORAGE_DOMAIN"]
    if storage_port != service_port:
        raise Failure(f"the substitute service serves the API and storage on one port: the build's "
                      f"are {service_port} and {storage_port}")
    hosts = root.host_path("/etc/hosts")
    original_hosts = hosts.read_text() if hosts.exists() else None
    certificates = root.host_path(f"{SCRATCH}/certs")
    make_certificates(certificates, [service_host, storage_host])
    # The run's CA in the root's authority store, its names in the root's hosts file.
    shutil.copy(certificates / "ca.pem", root.host_path(LOCAL_CA))
    root.run("update-ca-certificates")
    hosts.write_text((original_hosts or "") + f"127.0.0.1 {service_host} {storage_host}\n")
    storage = storage_host if storage_port == 443 else f"{storage_host}:{storage_port}"
    service = subprocess.Popen([sys.executable, str(REPOSITORY / "tools/devservice/devservice.py"),
                                "--port", str(service_port), "--cert", str(certificates / "server.pem"),
                                "--key", str(certificates / "server.key"), "--step-seconds", "0.2",
                                "--storage-host", storage], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True)
    try:
        wait_for_port(service_port, service)
        target = f"{SCRATCH}/downloads"
        run = root.run(f"quarlo-cli get {shlex.quote(SHARE)} -o {target}", {"QUARLO_CARD": CARD}, check=False,
                       timeout=600)
        if run.returncode != 0:
            raise Failure(f"quarlo-cli get exited with {run.returncode}:\n{run.stdout}{run.stderr}")
        devservice = devservice_module()
        sizes = {entry["fid"]: entry["size"] for entry in devservice.files_for(SHARE_LINK)}
        files = sorted(path for path in root.host_path(target).rglob("*") if path.is_file())
        if len(files) != len(sizes):
            raise Failure(f"{len(files)} files saved, the share has {len(sizes)}:\n{run.stdout}")
        for path in files:
            tid, fid = path.parent.name.rsplit("-", 1)
            block = devservice.content_byte_block(tid, fid)
            size = sizes.get(fid, -1)
            if path.read_bytes() != (block * (size // len(block) + 1))[:size]:
                raise Failure(f"{path.name}: not the bytes the service served")
        log(f"quarlo-cli get: {len(files)} files saved byte for byte "
            f"(service {service_host}:{service_port}, storage {storage})")
        shutil.rmtree(root.host_path(target))
    finally:
        service.terminate()
        service.wait()
        if original_hosts is None:
            hosts.unlink()
        else:
            hosts.write_text(original_hosts)
        root.host_path(LOCAL_CA).unlink(missing_ok=True)
        root.run("update-ca-certificates --fresh")
        shutil.rmtree(certificates, ignore_errors=True)


def check_desktop_program(root):
    """Inside a network namespace of its own: the installed desktop program starts offscreen
    from its link in /usr/bin, takes a link over from a second launch (which ends with 0 while the
    first keeps running), and ends with 0 on SIGTERM."""
    in_own_network("QUARLO_PACKAGE_CHECK_NETWORK")
    environment = {"QT_QPA_PLATFORM": "offscreen", "QT_LOGGING_RULES": "quarlo.handoff.debug=true"}
    socket_path = root.host_path(f"{SCRATCH}/runtime/quarlo-downloader.socket")
    first = root.start("quarlo_downloader", environment)
    try:
        deadline = time.monotonic() + 60
        while not socket_path.exists():
            if first.poll() is not None:
                raise Failure(f"the desktop program ended with {first.returncode}:\n{first.stderr.read()}")
            if time.monotonic() > deadline:
                raise Failure("the desktop program did not listen for links within a minute")
            time.sleep(0.2)
        # The running program answers once its window is loaded and its event loop runs.
        second = root.run("quarlo_downloader 'quarlodl://download?tid=t1'", environment, check=False, timeout=60)
        if second.returncode != 0:
            raise Failure(f"the second launch exited with {second.returncode}: {second.stderr}")
        time.sleep(1)
        if first.poll() is not None:
            raise Failure(f"the desktop program ended with {first.returncode}:\n{first.stderr.read()}")
        # To the program itself: unshare, which started it, ignores SIGTERM while it waits.
        program = int(pathlib.Path(f"/proc/{first.pid}/task/{first.pid}/children").read_text().split()[0])
        os.kill(program, signal.SIGTERM)
        try:
            code = first.wait(timeout=30)
        except subprocess.TimeoutExpired as expired:
            raise Failure("the desktop program did not end within 30 s of SIGTERM") from expired
        output = first.stderr.read()
        if code != 0:
            raise Failure(f"the desktop program ended with {code} on SIGTERM:\n{output}")
        if "hand-off of task t1" not in output:
            raise Failure(f"the running program did not take the link over:\n{output}")
        # Signs of a module or library that the installation lacks (a window that failed to load
        # would have ended the program before it answered).
        signs = ("is not installed", "cannot load library", "could not be loaded", "failed to load",
                 "no such file")
        problems = [line for line in output.splitlines() if any(sign in line.lower() for sign in signs)]
        if problems:
            raise Failure("the desktop program reported:\n" + "\n".join(problems))
        log("desktop program: started from /usr/bin, took a link over, ended with 0 on SIGTERM")
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()


def package_files(root, name):
    listed = root.run(f"dpkg -L {name}").stdout.splitlines()
    return [path for path in listed if path.startswith("/") and path not in ("/.",)]


def in_own_namespace(function, root, settings):
    """Runs one of the checks above in a child of this script (which takes the namespace)."""
    command = [sys.executable, __file__, "--inside", function, str(root.path)]
    for name, value in settings.items():
        command += ["--setting", f"{name}={value}"]
    run = subprocess.run(command, text=True, capture_output=True, timeout=900)
    sys.stdout.write(run.stdout)
    if run.returncode != 0:
        raise Failure(f"{function}: {run.stderr.strip()}")


def check_package(root, deb, name, settings, baseline, replaced_by=None):
    started = time.monotonic()
    shutil.copy(deb, root.host_path(f"{SCRATCH}/{deb.name}"))
    root.run(f"apt-get install -y -q --no-install-recommends {SCRATCH}/{deb.name}")
    status = root.run(f"dpkg-query -W -f '${{Status}} ${{Version}}' {name}").stdout
    expected_version = version_text(settings["CMAKE_PROJECT_VERSION"])
    if status != f"install ok installed {expected_version}":
        raise Failure(f"{name}: {status}")
    installed = root.run("dpkg-query -W -f '${Package}\\n'").stdout.split()
    log(f"{name} {expected_version} installed with {len(installed) - len(baseline['packages'])} packages it "
        f"depends on, in {time.monotonic() - started:.0f} s")
    files = package_files(root, name)

    # What the package holds, where it belongs.
    expected = ["/usr/bin/quarlo-cli", "/usr/share/man/man1/quarlo-cli.1.gz",
                "/usr/share/bash-completion/completions/quarlo-cli"]
    if name == "quarlo-downloader":
        expected += ["/usr/bin/quarlo_downloader", "/usr/lib/quarlo-downloader/quarlo_downloader",
                     "/usr/lib/quarlo-downloader/data/Quarlo/libapp.so",
                     "/usr/lib/quarlo-downloader/data/Quarlo/libappplugin.so",
                     "/usr/lib/quarlo-downloader/data/Quarlo/qmldir",
                     "/usr/share/applications/quarlo-downloader.desktop",
                     "/usr/share/icons/hicolor/scalable/apps/quarlo-downloader.svg",
                     "/usr/share/icons/hicolor/256x256/apps/quarlo-downloader.png"]
    missing = [path for path in expected if path not in files]
    if missing:
        raise Failure(f"{name} lacks {missing}")
    loose = [path for path in files if path.startswith("/usr/bin/") and path not in expected]
    if loose:
        raise Failure(f"{name} puts more into /usr/bin: {loose}")
    if name == "quarlo-cli":
        graphics = [package for package in GRAPHICS_LIBRARIES if package in installed]
        if graphics:
            raise Failure(f"quarlo-cli pulled in graphics libraries: {graphics}")
    for program in ("/usr/bin/quarlo-cli",) + (("/usr/lib/quarlo-downloader/quarlo_downloader",)
                                                if name == "quarlo-downloader" else ()):
        libraries = root.run(f"ldd {program}").stdout
        if "not found" in libraries:
            raise Failure(f"{program} misses libraries:\n{libraries}")

    version = root.run("quarlo-cli --version").stdout.strip()
    if version != f"quarlo-cli {expected_version}":
        raise Failure(f"quarlo-cli --version: {version!r}")
    log(f"{version}")
    completion = root.run("bash -c '. /usr/share/bash-completion/completions/quarlo-cli && complete -p quarlo-cli'")
    if "_quarlo_cli" not in completion.stdout:
        raise Failure(f"the bash completion registers no function: {completion.stdout}")
    in_own_namespace("get", root, settings)

    if name == "quarlo-downloader":
        entry = root.host_path("/usr/share/applications/quarlo-downloader.desktop").read_text()
        if "Exec=/usr/bin/quarlo_downloader %u" not in entry or "x-scheme-handler/quarlodl" not in entry:
            raise Failure(f"the desktop entry:\n{entry}")
        in_own_namespace("desktop", root, settings)
        # The packages it recommends, as apt installs them by default: the desktop database among
        # them registers the entry through its trigger.
        recommends = subprocess.run(["dpkg-deb", "-f", str(deb), "Recommends"], capture_output=True, text=True,
                                    check=True).stdout
        first_choices = [choice.split("|")[0].split("(")[0].strip() for choice in recommends.split(",")]
        root.run("apt-get install -y -q --no-install-recommends " + " ".join(first_choices))
        root.run("apt-mark auto " + " ".join(first_choices))  # as apt marks what it brings along
        handler = root.run("xdg-mime query default x-scheme-handler/quarlodl").stdout.strip()
        if handler != "quarlo-downloader.desktop":
            raise Failure(f"xdg-mime query default x-scheme-handler/quarlodl: {handler!r}")
        log(f"xdg-mime query default x-scheme-handler/quarlodl: {handler}")

    purged = [name]
    if replaced_by:
        # The other package takes its place: apt removes this one for it.
        other = replaced_by.name.split("_")[0]
        shutil.copy(replaced_by, root.host_path(f"{SCRATCH}/{replaced_by.name}"))
        root.run(f"apt-get install -y -q --no-install-recommends {SCRATCH}/{replaced_by.name}")
        state = root.run(f"dpkg-query -W -f '${{Status}}' {name}", check=False).stdout
        if "installed" in state.split() or os.path.lexists(root.host_path("/usr/bin/quarlo_downloader")):
            raise Failure(f"{name} is still there beside {other}: {state}")
        if root.run("quarlo-cli --version").stdout.strip() != f"quarlo-cli {expected_version}":
            raise Failure(f"quarlo-cli of {other} does not run")
        log(f"{other} installed in its place: apt removed {name}")
        purged.append(other)

    # Removed: nothing of it is left.
    root.run("apt-get purge -y -q " + " ".join(purged))
    left = [path for path in files if os.path.lexists(root.host_path(path)) and not root.host_path(path).is_dir()]
    if left:
        raise Failure(f"left after purging {name}: {left}")
    if name == "quarlo-downloader":
        handler = root.run("xdg-mime query default x-scheme-handler/quarlodl", check=False).stdout.strip()
        if handler:
            raise Failure(f"x-scheme-handler/quarlodl still goes to {handler!r}")
    # Also what apt would keep only because a package of the bare root recommends it (apt
    # recommends ca-certificates, which the packages depend on).
    root.run("apt-get autoremove --purge -y -q -o APT::AutoRemove::RecommendsImportant=false")
    after = root.snapshot()
    new = sorted(path for path in after if path not in baseline["paths"])
    if new:
        raise Failure(f"new in the root after purging {name} and what it pulled in: {new[:40]}")
    remaining = root.run("dpkg-query -W -f '${Package}\\n'").stdout.split()
    if sorted(remaining) != sorted(baseline["packages"]):
        raise Failure(f"packages left: {sorted(set(remaining) - set(baseline['packages']))}")
    log(f"{' and '.join(purged)} purged: none of its {len(files)} paths, nor anything else new, is left "
        f"({time.monotonic() - started:.0f} s for this package)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--mirror", default=os.environ.get("QUARLO_DEBIAN_MIRROR", "http://deb.debian.org/debian"))
    parser.add_argument("--keep", action="store_true", help="keep the root afterwards")
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    parser.add_argument("--setting", action="append", default=[], help=argparse.SUPPRESS)
    arguments = parser.parse_args()

    if arguments.inside:
        root = Root(arguments.build)
        settings = dict(setting.split("=", 1) for setting in arguments.setting)
        try:
            {"get": check_get, "desktop": lambda root, settings: check_desktop_program(root)}[arguments.inside](
                root, settings)
        except Failure as failure:
            print(failure, file=sys.stderr)
            return 1
        return 0

    started = time.monotonic()
    build = arguments.build.resolve()
    checked = 0
    try:
        settings = release_settings(build)
        packages = build / "packages"
        debs = {name: sorted(packages.glob(f"{name}_*.deb")) for name in ("quarlo-cli", "quarlo-downloader")}
        for name, found in debs.items():
            if len(found) != 1:
                raise Failure(f"expected one {name}_*.deb in {packages}, found {[p.name for p in found]}")
        log(f"release build of {settings['QUARLO_SERVICE_ROOT']} (storage {settings['QUARLO_STORAGE_DOMAIN']}"
            f":{settings['QUARLO_STORAGE_PORT']}), no development CA")
        root = make_root(REPOSITORY / "build/package-check/root", arguments.mirror)
        for folder in (SCRATCH, f"{SCRATCH}/home", f"{SCRATCH}/runtime"):
            root.host_path(folder).mkdir(mode=0o700, parents=True, exist_ok=True)
        baseline = {"paths": root.snapshot(),
                    "packages": root.run("dpkg-query -W -f '${Package}\\n'").stdout.split()}
        check_package(root, debs["quarlo-cli"][0], "quarlo-cli", settings, baseline)
        checked += 1
        check_package(root, debs["quarlo-downloader"][0], "quarlo-downloader", settings, baseline,
                      replaced_by=debs["quarlo-cli"][0])
        checked += 1
    except Failure as failure:
        print(f"check-package: FAILED {failure}", file=sys.stderr)
        print(f"{checked} passed, 1 failed")
        return 1
    finally:
        if not arguments.keep:
            shutil.rmtree(REPOSITORY / "build/package-check/root", ignore_errors=True)
    log(f"done in {time.monotonic() - started:.0f} s")
    print(f"{checked} passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
