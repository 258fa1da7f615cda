#!/usr/bin/python3
"""CPU time of the real window per GiB downloaded at a steady rate, under Xvfb.

As the end-to-end test does (tests/e2e), it starts Xvfb, the accessibility bus, the substitute
service and the built quarlo_downloader (software rendering), logs in, extracts a share of files
(one by default) that the service sends at a steady rate in all, and presses the download-all
button. It then reads the program's CPU time (user + system, /proc) from the moment a temporary
file appears until every file is saved, without touching the window meanwhile. curl fetches the
same files at the same rate in each round (--parallel), as the peer. With a second build folder
the two programs run in turns, pair by pair, alternating which goes first; it prints each one's
CPU seconds per GiB and the ratios taken within each round, as medians with their spread.

usage: window_cpu.py [--rounds N] [--rate MiB/s] [--size MiB] [--files N] <build> [<baseline build>]
(build folders of the dev preset; the baseline is another checkout's, e.g. main's)
"""

import argparse
import glob
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests/e2e"))
sys.path.insert(0, str(ROOT / "tools"))

from ownnetwork import in_own_network  # noqa: E402
from session import SERVICE_PORT, Session, port_open, wait_for  # noqa: E402
from service import ServiceClient  # noqa: E402
import desktop as accessibility  # noqa: E402

CARD = "QUARLO-DEMO-2026"
SHARE = "https://pan.baidu.com/s/1pacedrun 提取码: ab12"
GIB = 1024 ** 3


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_service(session, size_mib, rate_mib, files):
    certs = session.build / "certs"
    session.start(["/usr/bin/python3", "-u", str(ROOT / "tools/devservice/devservice.py"), "--port", str(SERVICE_PORT),
                   "--cert", str(certs / "server.pem"), "--key", str(certs / "server.key"), "--step-seconds", "0.2",
                   "--paced-size", str(size_mib), "--paced-rate", str(rate_mib), "--paced-files", str(files)],
                  session.log("devservice"))
    wait_for(lambda: port_open(SERVICE_PORT), 20, "the substitute service")


def window_round(build, artifacts, size_mib, rate_mib, files):
    """CPU seconds of the window for one paced download, and the bytes it received."""
    session = Session(build, artifacts)
    try:
        session.start_desktop()
        start_service(session, size_mib, rate_mib, files)
        os.environ.update(session.env)
        accessibility.use_buses()
        desk = accessibility.Desktop(session.program_environment())
        at = accessibility.pyatspi
        program = session.launch_program()
        desk.wait_for_application(process=program, describe=session.describe_display)
        desk.enter_text(desk.find(at.ROLE_TEXT, "卡密账号"), CARD)
        desk.key("Return")
        desk.find(at.ROLE_PUSH_BUTTON, "更换卡密", timeout=30)
        desk.enter_text(desk.find(at.ROLE_TEXT, "百度网盘分享链接"), SHARE)
        desk.find(at.ROLE_LABEL, "已自动识别提取码：ab12")
        desk.key("Return")
        dialog = desk.find(at.ROLE_DIALOG, "提取线路进度", timeout=30)
        desk.click(desk.find(at.ROLE_PUSH_BUTTON, "查看文件", timeout=30, within=dialog))
        desk.gone(at.ROLE_DIALOG, "提取线路进度")
        desk.click(desk.find_scrolling(at.ROLE_PUSH_BUTTON, "全部下载 · 同时开始"))
        # From here on the window is left alone: only the disk is watched.
        pattern = str(session.home / "**" / "匀速文件*.bin")
        wait_for(lambda: glob.glob(pattern + ".part", recursive=True), 60, "a temporary file")
        begin = cpu_seconds(program.pid)
        wait_for(lambda: len(glob.glob(pattern, recursive=True)) == files, size_mib / rate_mib * 4 + 60,
                 "the saved files")
        used = cpu_seconds(program.pid) - begin
        size = sum(os.path.getsize(path) for path in glob.glob(pattern, recursive=True))
        service = ServiceClient(session.build / "certs/ca.pem", CARD)
        tid = service.latest_task()["tid"]
        curl = curl_round(session, tid, size // files, files)
        return used, size, curl
    finally:
        session.stop()


def curl_round(session, tid, size, files):
    """CPU seconds of curl fetching the same files from the same service at the same rate."""
    command = ["curl", "-sS", "--parallel", "--parallel-max", str(files), "--cacert",
               str(session.build / "certs/ca.pem")]
    for fid in range(1, files + 1):
        command += ["-o", "/dev/null", f"https://localhost:{SERVICE_PORT}/storage/{tid}/{fid}/{size}"]
    process = subprocess.Popen(command, env=session.env)
    _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        raise RuntimeError("curl failed")
    return usage.ru_utime + usage.ru_stime


def spread(values, form="%.2f"):
    return (form % statistics.median(values)) + " (" + (form % min(values)) + "-" + (form % max(values)) + ")"


def main():
    in_own_network("QUARLO_WINDOW_CPU_NAMESPACE")
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--rate", type=float, default=16, help="MiB/s")
    parser.add_argument("--size", type=float, default=256, help="MiB in all")
    parser.add_argument("--files", type=int, default=1, help="files of the share, downloaded at once")
    parser.add_argument("--one", action="store_true", help=argparse.SUPPRESS)  # one run, in a process of its own
    parser.add_argument("build")
    parser.add_argument("baseline", nargs="?")
    args = parser.parse_args()
    if args.one:  # the accessibility bindings keep the first bus they met: one program per process
        used, size, curl_used = window_round(Path(args.build).resolve(), Path(args.baseline), args.size, args.rate,
                                             args.files)
        print(json.dumps({"used": used, "size": size, "curl": curl_used}))
        return
    builds = {"window": Path(args.build).resolve()}
    if args.baseline:
        builds["baseline"] = Path(args.baseline).resolve()
    artifacts = Path(args.build).resolve() / "window-cpu"
    artifacts.mkdir(exist_ok=True)
    per_gib = {name: [] for name in builds}
    curl = []
    ratios = {name: [] for name in builds}
    against_baseline = []
    for number in range(args.rounds):
        order = list(builds) if number % 2 == 0 else list(reversed(builds))
        this_round = {}
        for name in order:
            one = subprocess.run([sys.executable, __file__, "--one", "--size", str(args.size), "--rate", str(args.rate),
                                  "--files", str(args.files), str(builds[name]), str(artifacts)], check=True,
                                 capture_output=True, text=True)
            result = json.loads(one.stdout.strip().splitlines()[-1])
            used, size, curl_used = result["used"], result["size"], result["curl"]
            this_round[name] = used / (size / GIB)
            per_gib[name].append(this_round[name])
            curl.append(curl_used / (size / GIB))
            ratios[name].append(used / curl_used)
            print(f"round {number + 1} {name}: {this_round[name]:.2f} CPU s/GiB, curl {curl[-1]:.2f}", flush=True)
        if "baseline" in this_round:
            against_baseline.append(this_round["window"] / this_round["baseline"])
    print(f"{args.rounds} rounds at {args.rate:g} MiB/s, {args.files} file(s), {args.size:g} MiB in all; "
          "medians (min-max)")
    for name in builds:
        print(f"  {name} ({builds[name]}): CPU s/GiB {spread(per_gib[name])}, {name}/curl {spread(ratios[name])}")
    print(f"  curl: CPU s/GiB {spread(curl)}")
    if against_baseline:
        print(f"  window/baseline, paired: {spread(against_baseline)}")


if __name__ == "__main__":
    main()
