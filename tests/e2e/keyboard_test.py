#!/usr/bin/python3
"""End-to-end test of the real window by keyboard alone, with a large share.

After the program is started nothing but keys reach it: the focus starts in the card field, Tab
and Shift+Tab go from control to control (out of the multi-line share box too) and the page
keeps the focused control in view; Enter presses the focused button and the dialogs' default
ones. On the way: a choice of files from a share of 2000 narrowed by name, a notice in view at
once, files that are already there counted done, and a past task opened from the history that
goes on from the .part it left, with no new extraction. Screenshots of each step go to the
artifacts folder.

usage: keyboard_test.py <build folder> <artifacts folder>
"""

import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from session import drive_window, wait_for  # noqa: E402
from service import ServiceClient  # noqa: E402
import desktop as accessibility  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from ownnetwork import in_own_network  # noqa: E402

CARD = "QUARLO-DEMO-2026"
MANY_SHARE = "https://pan.baidu.com/s/1manykeys?pwd=ab12"
PAST_SHARE = "https://pan.baidu.com/s/1markuppast"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def main():
    in_own_network("QUARLO_E2E_NAMESPACE")
    drive_window(sys.argv[1], sys.argv[2], 0, lambda session, desk: run(session, desk, session.artifacts))
    print("keyboard test: passed")


def run(session, desk, artifacts):
    at = accessibility.pyatspi
    program = session.launch_program()
    desk.wait_for_application(process=program, describe=session.describe_display)
    desk.find(at.ROLE_FRAME, "鲸梭快传")
    desk.focus_window("鲸梭快传")

    def screen(name):
        check(not desk.unnamed_controls(), f"controls without an accessible name on {name}: {desk.unnamed_controls()}")
        desk.screenshot(artifacts / f"{name}.png")

    def in_view(node, what):
        extents = node.queryComponent().getExtents(at.DESKTOP_COORDS)
        window = desk.frame().queryComponent().getExtents(at.DESKTOP_COORDS)
        check(window.y <= extents.y and extents.y + extents.height <= window.y + window.height,
              f"{what} is out of the window's view")

    # 1. Typing goes to the card field at once; Enter logs in; then the share box has the focus.
    desk.wait_focused(at.ROLE_TEXT, "卡密账号", timeout=30)
    screen("k1-login")
    desk.type(CARD)
    desk.key("Return")
    desk.find(at.ROLE_PUSH_BUTTON, "更换卡密", timeout=30)
    share = desk.wait_focused(at.ROLE_TEXT, "百度网盘分享链接")
    desk.type(MANY_SHARE)
    desk.find(at.ROLE_LABEL, "已自动识别提取码：ab12")
    screen("k2-share")

    # 2. Tab leaves the share box (no tab character in it); Enter extracts; the dialog's default
    # button has the focus and Enter closes it.
    desk.tab_to(at.ROLE_PUSH_BUTTON, "开始提取")
    check(share.queryText().getText(0, -1) == MANY_SHARE, "Tab changed the share text")
    desk.key("Return")
    dialog = desk.find(at.ROLE_DIALOG, "提取线路进度", timeout=30)
    desk.find(at.ROLE_LABEL, "提取成功", timeout=30, within=dialog)
    desk.wait_focused(at.ROLE_PUSH_BUTTON, "查看文件")
    screen("k3-dialog")
    desk.key("Return")
    desk.gone(at.ROLE_DIALOG, "提取线路进度")

    # 3. A share of 2000 files: narrowed by name, two chosen in the list by Space, downloaded.
    desk.tab_to(at.ROLE_TEXT, "按名称筛选文件")
    desk.type("000")
    desk.find(at.ROLE_LABEL, "显示 11 / 2000 个文件，已选 0 个")
    desk.key("Tab")  # the file list, one stop of the Tab order
    desk.key("space")
    desk.find(at.ROLE_LABEL, "显示 11 / 2000 个文件，已选 1 个")
    desk.key("Down", "space")
    desk.find(at.ROLE_LABEL, "显示 11 / 2000 个文件，已选 2 个")
    screen("k4-chosen")
    desk.tab_to(at.ROLE_PUSH_BUTTON, "下载所选 · 2 个文件")
    desk.key("Return")
    service = ServiceClient(session.build / "certs/ca.pem", CARD)
    tid = service.latest_task()["tid"]
    chosen = service.files(tid)[:2]
    folder = session.home / "Documents" / "Quarlo下载"

    def saved(task, entry):
        """The file of an entry under its safe name, once it is whole and alone in its folder."""
        job_folder = folder / f"{task}-{entry['fid']}"
        names = list(job_folder.iterdir()) if job_folder.is_dir() else []
        if len(names) != 1 or names[0].name.endswith(".part") or names[0].stat().st_size != entry["size"]:
            return None
        return names[0]

    def whole(task, entry):
        return saved(task, entry) is not None
    wait_for(lambda: all(whole(tid, entry) for entry in chosen), 60, "the two chosen files", interval=0.2)
    for entry in chosen:
        data = saved(tid, entry).read_bytes()
        check(data == service.content(tid, entry["fid"]), f"{entry['name']}: the bytes differ from what was served")

    # 4. The same files once more: the notice says so, at once and where it is seen.
    desk.key("Return")
    notice = desk.find(at.ROLE_LABEL, f"“{chosen[1]['name']}”已在下载列表中")
    in_view(notice, "the notice")
    screen("k5-notice")

    # 5. Finished rows cleared; the files queued again count as done, with nothing fetched.
    desk.tab_to(at.ROLE_PUSH_BUTTON, "清除已完成和已取消的任务")
    desk.key("Return")
    desk.gone(at.ROLE_PUSH_BUTTON, f"打开所在文件夹 {chosen[0]['name']}")
    desk.tab_to(at.ROLE_PUSH_BUTTON, "下载所选 · 2 个文件", backwards=True)
    desk.key("Return")
    desk.gone(at.ROLE_LABEL, f"“{chosen[1]['name']}”已在下载列表中")  # the old notice goes with the press
    desk.tab_to(at.ROLE_LIST, "下载任务列表")  # the page brings the list into view
    found_saved = re.compile(r"^已有完整文件，未重新下载 · 20.0 KB / 20.0 KB")
    desk.find(at.ROLE_LABEL, "已完成 2/2 · 总进度 100%", timeout=30)
    desk.find(at.ROLE_LABEL, found_saved)
    desk.key("End")  # the last row, brought into view
    desk.find(at.ROLE_LABEL, found_saved)
    screen("k6-found-saved")

    # 6. On the way back to the save folder, the connections per large file: a spin box that
    # screen readers are told the number of, changed by the arrow keys within 1 to 8.
    connections = desk.tab_to(at.ROLE_SPIN_BUTTON, "连接数（每个大文件）", backwards=True)

    def connections_become(number):
        wait_for(lambda: connections.queryValue().currentValue == number, 5, f"{number} connections",
                 interval=0.1)

    connections_become(1)
    desk.key("Up", "Up")
    connections_become(3)
    desk.key(*["Up"] * 6)
    connections_become(8)
    screen("k6b-connections")
    desk.key("Down", "Down", "Down")
    connections_become(5)
    # The folder picker opens at the save folder, in Chinese; Escape leaves it. Without a desktop
    # here it is Qt's own dialog (whose up button and frame Qt leaves unnamed), not ours.
    desk.tab_to(at.ROLE_PUSH_BUTTON, "选择保存目录", backwards=True)
    desk.key("Return")
    desk.find(at.ROLE_PUSH_BUTTON, "取消", timeout=20)
    desk.find(at.ROLE_PUSH_BUTTON, "打开")
    desk.find(at.ROLE_LABEL, f"{tid}-1")  # the save folder's own entries
    desk.screenshot(artifacts / "k7-folder-picker.png")
    desk.key("Escape")
    desk.gone(at.ROLE_PUSH_BUTTON, "取消")

    # 7. A past task from the history goes on from the .part it left; nothing is extracted again.
    past = service.extract_until_ready(PAST_SHARE)
    past_files = service.files(past)
    first = past_files[0]
    part = folder / f"{past}-{first['fid']}" / (first["name"] + ".part")
    part.parent.mkdir(parents=True)
    part.write_bytes(service.content(past, first["fid"])[: first["size"] // 2])
    extractions = len(service.call("GET", "extract/history")["items"])
    desk.tab_to(at.ROLE_PUSH_BUTTON, "历史提取记录", limit=40, backwards=True)
    desk.key("Return")
    history = desk.find(at.ROLE_DIALOG, "历史提取记录")
    desk.find(at.ROLE_PUSH_BUTTON, PAST_SHARE, within=history)  # the newest first, and it opens
    screen("k8-history")
    desk.key("Return")
    desk.gone(at.ROLE_DIALOG, "历史提取记录")
    desk.find(at.ROLE_LABEL, f"已打开历史任务，继续下载 {len(past_files)} 个文件", timeout=30)
    wait_for(lambda: all(whole(past, entry) for entry in past_files), 60, "the past task's files", interval=0.2)
    for entry in past_files:
        check(saved(past, entry).read_bytes() == service.content(past, entry["fid"]), f"{entry['name']}: the bytes differ")
    check(not part.exists(), "the .part of the past task stayed")
    check(len(service.call("GET", "extract/history")["items"]) == extractions, "the past task was extracted again")
    screen("k9-past-task")

    program.terminate()
    check(program.wait(15) == 0, "the program did not close cleanly")


if __name__ == "__main__":
    main()
