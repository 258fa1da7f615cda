#!/usr/bin/python3
"""End-to-end test of the real window, as a user and a screen reader meet it.

Under Xvfb with a session bus and the accessibility bus it starts the substitute service and the
built quarlo_downloader, finds controls by accessible role and name, types, clicks and scrolls
with X input events, and checks the downloaded files on disk against what the service serves.
Screenshots of each screen go to the artifacts folder.

usage: window_test.py <build folder> <artifacts folder>

The build talks to the service on a fixed port; the test runs in a network namespace of its own
(unshare) so that a service someone else runs on this machine neither disturbs it nor is hit.
"""

import re
import socket
import subprocess
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from session import drive_window, wait_for  # noqa: E402
from service import ServiceClient, settle  # noqa: E402
import desktop as accessibility  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from ownnetwork import in_own_network  # noqa: E402

CARD = "QUARLO-DEMO-2026"
SHARE_MESSAGE = "链接: https://pan.baidu.com/s/1markupdemo 提取码: ab12 复制这段内容打开"
HANDOFF_SHARE = "https://pan.baidu.com/s/1markuphandoff"
SLOW_SHARE = "https://pan.baidu.com/s/1slowclose"


class FetchProbe:
    """A listener that records every connection: the markup in names points here."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            self.connections += 1
            connection.close()


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def main():
    in_own_network("QUARLO_E2E_NAMESPACE")
    probe = FetchProbe()
    drive_window(sys.argv[1], sys.argv[2], probe.port,
                 lambda session, desk: run(session, desk, probe, session.artifacts))
    print("window test: passed")


def run(session, desk, probe, artifacts):
    at = accessibility.pyatspi
    program = session.launch_program()
    desk.wait_for_application(process=program, describe=session.describe_display)
    desk.find(at.ROLE_FRAME, "鲸梭快传")

    def screen(name):
        check(not desk.unnamed_controls(), f"controls without an accessible name on {name}: {desk.unnamed_controls()}")
        desk.screenshot(artifacts / f"{name}.png")

    # 1. Log in with the demo card: its field by its label, Enter submits.
    card_field = desk.find(at.ROLE_TEXT, "卡密账号")
    desk.find(at.ROLE_PUSH_BUTTON, "验证卡密")
    screen("1-login")
    desk.enter_text(card_field, CARD)
    # The keyboard: Tab goes on to the verify button, Shift+Tab back; Enter in the field submits.
    verify = desk.find(at.ROLE_PUSH_BUTTON, "验证卡密")
    desk.key("Tab")
    wait_for(lambda: verify.getState().contains(at.STATE_FOCUSED), 10, "the focus on the verify button")
    desk.key("shift+Tab")
    wait_for(lambda: card_field.getState().contains(at.STATE_FOCUSED), 10, "the focus back on the card field")
    desk.key("Return")
    desk.find(at.ROLE_PUSH_BUTTON, "更换卡密", timeout=30)
    screen("2-home")

    # 2. Paste a share message; its code is detected; extract and follow the dialog.
    desk.enter_text(desk.find(at.ROLE_TEXT, "百度网盘分享链接"), SHARE_MESSAGE)
    desk.find(at.ROLE_LABEL, "已自动识别提取码：ab12")
    desk.key("Return")  # submits the share from its field
    dialog = desk.find(at.ROLE_DIALOG, "提取线路进度", timeout=30)
    first_line = re.compile(r"^第 1 条 · ")
    desk.find(at.ROLE_LABEL, first_line, timeout=30, within=dialog)
    screen("3-extraction")
    desk.find(at.ROLE_LABEL, re.compile(r"^第 2 条 · 提取线路 B$"), timeout=30, within=dialog)
    desk.find(at.ROLE_LABEL, "提取成功", timeout=30, within=dialog)
    # The first line's label and reason are markup from the service: shown as they are.
    rows = desk.texts(dialog)
    check(any(text.startswith('第 1 条 · <img src="http://127.0.0.1:') for text in rows),
          f"the first attempt row is not shown literally: {rows}")
    screen("4-extraction-done")
    desk.click(desk.find(at.ROLE_PUSH_BUTTON, "查看文件", within=dialog))
    desk.gone(at.ROLE_DIALOG, "提取线路进度")

    service = ServiceClient(session.build / "certs/ca.pem", CARD)
    tid = service.latest_task()["tid"]
    files = service.files(tid)
    markup_name = next(entry["name"] for entry in files if entry["name"].startswith("<img"))
    desk.find_scrolling(at.ROLE_LABEL, markup_name)
    desk.find(at.ROLE_PUSH_BUTTON, "立即下载 " + markup_name)
    screen("5-files")
    desk.click(desk.find_scrolling(at.ROLE_PUSH_BUTTON, "全部下载 · 同时开始"))

    # 3. Every file arrives whole, no temporary file stays.
    saved = re.compile(r"^已保存到本机 · ")
    wait_for(lambda: len(desk.all(at.ROLE_LABEL, saved)) == len(files) or desk.scroll(True, 2), 120,
             "every download to finish", interval=0.5)
    # A finished job's button names its file.
    desk.find_scrolling(at.ROLE_PUSH_BUTTON, "打开所在文件夹 示例文档.pdf")
    screen("6-downloads")
    folder = session.home / "Documents" / "Quarlo下载"
    for entry in files:
        check_file(folder, tid, entry, service)

    # 4. A second launch with a hand-off link of one file: it hands over and ends; only that file comes.
    other = service.extract_until_ready(HANDOFF_SHARE)
    chosen = service.files(other)[1]
    second = session.launch_program(f"quarlodl://download?tid={other}&fid={chosen['fid']}", log_name="second-launch")
    check(second.wait(30) == 0, f"the second launch ended with {second.returncode}")
    # The hand-off shows its task's progress dialog; Escape closes it. The modal dialog takes the
    # wheel, so the page behind it scrolls to the new job only once it is closed.
    desk.find(at.ROLE_DIALOG, "提取线路进度")
    screen("7-handoff")
    desk.key("Escape")
    desk.gone(at.ROLE_DIALOG, "提取线路进度")
    wait_for(lambda: len(desk.all(at.ROLE_LABEL, saved)) == len(files) + 1 or desk.scroll(True, 2), 60,
             "the handed-over download to finish", interval=0.5)
    check_file(folder, other, chosen, service)
    arrived = sorted(path.name for path in folder.iterdir() if path.name.startswith(other))
    check(arrived == [f"{other}-{chosen['fid']}"], f"the hand-off brought more than the named file: {arrived}")

    # The history dialog: named after its title, closed by Escape.
    desk.click(desk.find_scrolling(at.ROLE_PUSH_BUTTON, "历史提取记录", down=False))
    desk.find(at.ROLE_DIALOG, "历史提取记录")
    screen("8-history")
    desk.key("Escape")
    desk.gone(at.ROLE_DIALOG, "历史提取记录")

    # 5. Nothing of the markup was fetched.
    settle(0.5)
    check(probe.connections == 0, f"the program fetched from the host named in markup ({probe.connections}×)")
    check(not list(folder.rglob("*.part")), "a temporary .part file was left")
    check(program.poll() is None, "the program ended on its own")

    # 6. Closing the program while a download runs: the job is paused, its record reaches the
    # service, and only then does the program end, by itself and with code 0.
    slow = service.extract_until_ready(SLOW_SHARE)
    third = session.launch_program(f"quarlodl://download?tid={slow}", log_name="third-launch")
    check(third.wait(30) == 0, f"the third launch ended with {third.returncode}")
    part = folder / f"{slow}-1" / "慢速文件.bin.part"
    wait_for(lambda: part.exists() and part.stat().st_size > 0, 60, "the slow download to start", interval=0.2)
    program.terminate()  # the platform's request to close, as a session logout sends it
    try:
        code = program.wait(15)
    except subprocess.TimeoutExpired:
        code = None
    check(code == 0, f"the program did not close cleanly on request (exit {code})")
    states = [report.get("status") for report in service.telemetry() if report.get("tid") == slow]
    check("paused" in states, f"the running download's last record did not reach the service: {states}")
    check(part.exists(), "closing the program lost the temporary file")
    # The QML engine complained of nothing: a misplaced attached property (an Accessible on a popup,
    # which reaches no node of the accessibility tree) is only ever reported there.
    warnings = [line for line in (artifacts / "program.log").read_text(errors="replace").splitlines()
                if "Accessible must be attached" in line or re.search(r"\.qml:\d+", line)]
    check(not warnings, f"the QML engine reported: {warnings[:5]}")


def check_file(folder, tid, entry, service):
    job_folder = folder / f"{tid}-{entry['fid']}"
    names = [path.name for path in job_folder.iterdir()]
    check(len(names) == 1, f"{job_folder} holds {names}, expected only the file")
    # A name with characters Windows refuses is saved under its safe form.
    if not re.search(r'[<>:"/\\|?*]', entry["name"]):
        check(names == [entry["name"]], f"{job_folder} holds {names}, expected {entry['name']!r}")
    data = (job_folder / names[0]).read_bytes()
    check(len(data) == entry["size"], f"{entry['name']}: {len(data)} bytes on disk, {entry['size']} listed")
    check(data == service.content(tid, entry["fid"]), f"{entry['name']}: the bytes differ from what was served")


if __name__ == "__main__":
    main()
