#!/usr/bin/env python3
"""Local substitute of the extraction service, for development and demos.

Speaks the service's JSON API under /api/bdpan/ over HTTPS with the locally generated
certificate, simulates extraction lines step by step, keeps a history per card, hands out
direct links to its own storage endpoint (with a redirect hop and byte ranges) and accepts
telemetry. Everything lives in memory; nothing is written to disk.
"""

import argparse
import functools
import hashlib
import json
import re
import secrets
import ssl
import sys
import threading
import time
from http.cookies import SimpleCookie
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit, quote

CARDS = {
    "QUARLO-DEMO-2026": {"quota_remain": 20, "expire_at": 1893427200000},
    "QUARLO-EMPTY": {"quota_remain": 0, "expire_at": 1893427200000},
}
SHARE_PATTERN = re.compile(r"https?://pan\.baidu\.com/s/[A-Za-z0-9_-]+")
STEP_SECONDS = 2.0
BLOCK = 64 * 1024
MANY_COUNT = 2000
MANY_SIZE = 20 * 1024


class Store:
    def __init__(self):
        self.lock = threading.Lock()
        self.sessions = {}  # session value -> card code
        self.tasks = {}  # tid -> task record (internal)
        self.history = {}  # card code -> [tid]
        self.telemetry = 0
        self.reports = []  # every telemetry record received, in order (GET /dev/telemetry)


STORE = Store()


# Where the names of a "markup" share point: a listener that may record whether the program
# fetched anything from there (it must not: names are plain text). Set with --markup-probe-port.
MARKUP_PROBE = {"port": 48480}

# The host (and port) of the direct links; by default the one the program called the service by.
STORAGE = {"host": None}
PACED = {"size": 256 * 1024 * 1024, "rate": 16 * 1024 * 1024, "files": 1}  # in all: bytes, bytes per second


def markup(text):
    return f'<img src="http://127.0.0.1:{MARKUP_PROBE["port"]}/{quote(text)}.png">{text}'


def files_for(link):
    digest = hashlib.sha256(link.encode()).digest()
    if "paced" in link:  # files served at a steady rate in all (--paced-*), for measurements
        count = PACED["files"]
        return [{"fid": str(n + 1), "name": f"匀速文件{n + 1}.bin", "size": PACED["size"] // count}
                for n in range(count)]
    if "slow" in link:  # one file served slowly, so that a download is still running when asked
        return [{"fid": "1", "name": "慢速文件.bin", "size": 32 * 1024 * 1024 + digest[0]}]
    if "many" in link:  # a share of thousands of small files, for the benchmark of large shares
        return [{"fid": str(n), "name": f"小文件{n:04}.bin", "size": MANY_SIZE} for n in range(1, MANY_COUNT + 1)]
    if "markup" in link:  # names that look like markup, in small files for quick end-to-end runs
        return [
            {"fid": "1", "name": "示例文档.pdf", "size": 1536 * 1024 + digest[0]},
            {"fid": "2", "name": markup("名") + ".bin", "size": 300 * 1024 + digest[1]},
            {"fid": "3", "name": "<b>粗体</b>说明.txt", "size": 70 * 1024 + digest[2]},
        ]
    files = [
        {"fid": "1", "name": "示例文档.pdf", "size": 2 * 1024 * 1024 + digest[0]},
        {"fid": "2", "name": "旅行视频.mp4", "size": 96 * 1024 * 1024 + digest[1] * 1024},
        {"fid": "3", "name": "照片合集.zip", "size": 24 * 1024 * 1024 + digest[2]},
        {"fid": "4", "name": "CON.txt", "size": 4096},
        {"fid": "5", "name": "空文件.txt", "size": 0},
    ]
    return files[: 3 + digest[3] % 3]


@functools.lru_cache(maxsize=64)
def files_by_fid(link):
    """The files of a share by their fid: a share of thousands of files is not listed again for
    each of its links. The entries are shared: read them only."""
    return {entry["fid"]: entry for entry in files_for(link)}


def content_byte_block(tid, fid):
    seed = hashlib.sha256(f"{tid}/{fid}".encode()).digest()
    return (seed * (BLOCK // len(seed) + 1))[:BLOCK]


def task_view(record):
    """The task as the service shows it now: the extraction advances with time."""
    elapsed = time.monotonic() - record["created"]
    step = int(elapsed / STEP_SECONDS)
    failing = "fail" in record["link"]
    lines = ["下载线路A", "下载线路 B", "下载线路C"]
    if "markup" in record["link"]:
        lines = [markup("线路A"), "下载线路 B", "下载线路C"]
    attempts = []
    status, progress, text, err, nickname = "pending", 0, "排队中", None, ""
    if step >= 1:
        status, progress, text = "importing", 20, "正在尝试提取线路"
        attempts.append({"line": lines[0], "status": "running"})
    if step >= 2:
        reason = markup("线路繁忙") if "markup" in record["link"] else "线路繁忙，自动切换下一条"
        attempts[0] = {"line": lines[0], "status": "failed", "reason": reason}
        attempts.append({"line": lines[1], "status": "running"})
        progress = 50
    if step >= 3:
        if failing:
            attempts[1] = {"line": lines[1], "status": "failed", "reason": "分享已失效"}
            attempts.append({"line": lines[2], "status": "failed"})
            status, progress, text = "failed", 100, "提取失败"
            err = "已尝试 3 条线路，没有其他可用线路"
        else:
            attempts[1] = {"line": lines[1], "status": "ready"}
            status, progress, text, nickname = "ready", 100, "提取完成", lines[1]
            if "markup" in record["link"]:
                nickname = markup("线路B")
    task = {
        "tid": record["tid"],
        "status": status,
        "progress": progress,
        "progress_text": text,
        "extraction_attempts": attempts,
        "service_account_nickname": nickname,
    }
    if err is not None:
        task["err"] = err
    return task


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "quarlo-devservice"
    # Headers and body go out in separate writes: without this, the body waits for the client's
    # delayed acknowledgement of the headers (40 ms on Linux) on every request.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):  # quieter than the default
        sys.stderr.write("devservice: " + (fmt % args) + "\n")

    # --- plumbing -------------------------------------------------------------------------
    def send_json(self, status, body, cookie=None):
        data = json.dumps(body, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json; charset=utf-8")
        self.send_header("content-length", str(len(data)))
        if cookie:
            self.send_header("set-cookie", f"netdisk_session={cookie}; Path=/; HttpOnly; Secure")
        self.end_headers()
        self.wfile.write(data)

    def fail(self, message, status=200):
        self.send_json(status, {"ok": False, "error": message})

    def card_code(self):
        cookie = SimpleCookie(self.headers.get("cookie", ""))
        morsel = cookie.get("netdisk_session")
        if morsel is None:
            return None
        with STORE.lock:
            return STORE.sessions.get(morsel.value)

    def read_json(self):
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            value = json.loads(raw.decode("utf-8")) if raw else None
        except (UnicodeDecodeError, json.JSONDecodeError):
            return None
        return value if isinstance(value, dict) else None

    # --- routing --------------------------------------------------------------------------
    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def route(self, method):
        parts = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}
        path = parts.path
        if path.startswith("/storage/") and method == "GET":
            return self.storage(path, redirect=False)
        if path.startswith("/hop/") and method == "GET":
            return self.storage(path, redirect=True)
        if path == "/dev/telemetry" and method == "GET":  # for tests: what the program reported
            with STORE.lock:
                return self.send_json(200, {"ok": True, "reports": list(STORE.reports)})
        if not path.startswith("/api/bdpan/"):
            return self.fail("未找到", 404)
        endpoint = path[len("/api/bdpan/"):]
        body = self.read_json() if method == "POST" else None
        if method == "POST" and body is None:
            return self.fail("请求格式错误", 400)
        if endpoint == "card/info" and method == "POST":
            return self.login(body)
        card = self.card_code()
        if card is None:
            return self.fail("请先验证卡密", 401)
        handlers = {
            ("GET", "extract/latest"): self.latest,
            ("POST", "extract"): self.extract,
            ("GET", "extract/status"): self.status,
            ("POST", "extract/refresh"): self.refresh,
            ("GET", "download/list"): self.file_list,
            ("GET", "extract/history"): self.history_list,
            ("GET", "download"): self.direct_link,
            ("POST", "download/telemetry"): self.telemetry,
        }
        handler = handlers.get((method, endpoint))
        if handler is None:
            return self.fail("未找到接口", 404)
        return handler(card, query, body)

    # --- API ------------------------------------------------------------------------------
    def login(self, body):
        code = str(body.get("code", ""))
        card = CARDS.get(code)
        if card is None:
            return self.fail("卡密无效或已过期")
        session = secrets.token_hex(16)
        with STORE.lock:
            STORE.sessions[session] = code
        self.send_json(200, {"ok": True, "card": dict(card, code=code)}, cookie=session)

    def own_task(self, card, tid):
        with STORE.lock:
            record = STORE.tasks.get(tid)
        if record is None or record["card"] != card:
            return None
        return record

    def latest(self, card, query, body):
        with STORE.lock:
            tids = STORE.history.get(card, [])
            record = STORE.tasks.get(tids[-1]) if tids else None
        if record is None:
            return self.send_json(200, {"ok": True})
        self.send_json(200, {"ok": True, "task": task_view(record)})

    def extract(self, card, query, body):
        link = str(body.get("link", ""))
        pwd = str(body.get("pwd", ""))
        if not SHARE_PATTERN.fullmatch(link):
            return self.fail("分享链接格式不正确")
        if pwd and not re.fullmatch(r"[A-Za-z0-9]{4}", pwd):
            return self.fail("提取码格式不正确")
        if CARDS[card]["quota_remain"] <= 0:
            return self.fail("卡密剩余次数不足")
        tid = "t" + secrets.token_hex(6)
        # The use is charged when the extraction is accepted, so that the card in this answer is
        # the card after the charge (what the program shows); an extraction that fails gives it back.
        record = {"tid": tid, "card": card, "link": link, "created": time.monotonic(), "charged": True,
                  "announced": False}
        with STORE.lock:
            CARDS[card]["quota_remain"] -= 1
            STORE.tasks[tid] = record
            STORE.history.setdefault(card, []).append(tid)
        self.send_json(200, {"ok": True, "task": task_view(record), "card": CARDS[card]})

    def settle(self, record, task):
        with STORE.lock:
            if task["status"] == "failed" and record["charged"]:
                record["charged"] = False
                CARDS[record["card"]]["quota_remain"] += 1
            announce = task["status"] == "ready" and not record["announced"]
            record["announced"] = record["announced"] or announce
        if announce:
            print(f"devservice: task ready; hand it to the program with "
                  f"quarlodl://download?tid={record['tid']}", flush=True)

    def status(self, card, query, body):
        record = self.own_task(card, query.get("tid", ""))
        if record is None:
            return self.fail("任务不存在")
        task = task_view(record)
        self.settle(record, task)
        self.send_json(200, {"ok": True, "task": task})

    def refresh(self, card, query, body):
        record = self.own_task(card, query.get("tid", ""))
        if record is None:
            return self.fail("任务不存在")
        record["created"] = time.monotonic() - STEP_SECONDS  # extraction runs again, not charged again
        self.send_json(200, {"ok": True, "task": task_view(record)})

    def file_list(self, card, query, body):
        record = self.own_task(card, query.get("tid", ""))
        if record is None or task_view(record)["status"] != "ready":
            return self.fail("任务尚未完成")
        self.send_json(200, {"ok": True, "files": files_for(record["link"])})

    def history_list(self, card, query, body):
        with STORE.lock:
            records = [STORE.tasks[tid] for tid in reversed(STORE.history.get(card, []))]
        items = []
        for record in records:
            task = task_view(record)
            items.append({
                "tid": record["tid"],
                "link": record["link"],
                "status": task["status"],
                "file_count": len(files_for(record["link"])) if task["status"] == "ready" else 0,
                "extraction_line": task["service_account_nickname"],
            })
        self.send_json(200, {"ok": True, "items": items})

    def direct_link(self, card, query, body):
        record = self.own_task(card, query.get("tid", ""))
        if record is None:
            return self.fail("任务不存在")
        fid = query.get("fid", "")
        entry = files_by_fid(record["link"]).get(fid)
        if entry is None:
            return self.fail("文件不存在")
        host = STORAGE["host"] or self.headers.get("host", f"localhost:{self.server.server_port}")
        url = f"https://{host}/hop/{quote(record['tid'])}/{quote(fid)}/{entry['size']}"
        self.send_json(200, {"ok": True, "url": url,
                             "required_headers": {"User-Agent": "netdisk;7.0.1.1;PC;PC-Windows;quarlo-dev"}})

    def telemetry(self, card, query, body):
        reports = body.get("reports")
        if not isinstance(reports, list) or not 1 <= len(reports) <= 128:
            return self.fail("遥测格式错误", 400)
        with STORE.lock:
            STORE.telemetry += len(reports)
            STORE.reports.extend(reports)
        self.send_json(200, {"ok": True})

    # --- storage --------------------------------------------------------------------------
    def storage(self, path, redirect):
        try:
            _, _, tid, fid, size = path.split("/", 4)
            size = int(size)
        except ValueError:
            return self.fail("未找到", 404)
        if redirect:  # one hop, as the real storage servers do, to a relative location
            self.send_response(302)
            self.send_header("location", f"/storage/{tid}/{fid}/{size}")
            self.send_header("content-length", "0")
            self.end_headers()
            return
        start = 0
        ranged = self.headers.get("range")
        if ranged:
            match = re.fullmatch(r"bytes=(\d+)-", ranged)
            if not match or int(match.group(1)) > size:
                self.send_response(416)
                self.send_header("content-range", f"bytes */{size}")
                self.send_header("content-length", "0")
                self.end_headers()
                return
            start = int(match.group(1))
        block = content_byte_block(tid, fid)
        with STORE.lock:
            record = STORE.tasks.get(tid)
        slow = record is not None and "slow" in record["link"]
        paced = record is not None and "paced" in record["link"]
        began = time.monotonic()
        self.send_response(206 if ranged else 200)
        if ranged:
            self.send_header("content-range", f"bytes {start}-{size - 1}/{size}")
        self.send_header("content-length", str(size - start))
        self.send_header("content-type", "application/octet-stream")
        self.end_headers()
        position = start
        try:
            while position < size:
                offset = position % BLOCK
                piece = block[offset: min(BLOCK, offset + size - position)]
                self.wfile.write(piece)
                position += len(piece)
                if slow:
                    time.sleep(0.05)  # about 1.3 MB/s
                elif paced:  # never ahead of the rate
                    ahead = (position - start) / (PACED["rate"] / PACED["files"]) - (time.monotonic() - began)
                    if ahead > 0:
                        time.sleep(ahead)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


class Server(ThreadingHTTPServer):
    """A thread per connection, each doing its own TLS handshake: a slow or failing handshake
    holds up no other client, and the handshakes of many new connections run side by side."""

    daemon_threads = True
    request_queue_size = 128  # many connections at once (the default of 5 drops their SYNs)

    def __init__(self, address, context):
        super().__init__(address, Handler)
        self.context = context

    def get_request(self):
        connection, address = self.socket.accept()
        return self.context.wrap_socket(connection, server_side=True, do_handshake_on_connect=False), address

    def finish_request(self, request, client_address):
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return  # a client that gave up or does not trust this certificate: nothing to serve
        super().finish_request(request, client_address)


def main():
    global STEP_SECONDS
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, default=48443)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--markup-probe-port", type=int, default=MARKUP_PROBE["port"],
                        help="the port that names of shares containing 'markup' point at")
    parser.add_argument("--step-seconds", type=float, default=2.0,
                        help="how long each simulated extraction step takes")
    parser.add_argument("--storage-host",
                        help="host[:port] of the direct links (default: the host the service was called by)")
    parser.add_argument("--paced-size", type=float, default=256,
                        help="MiB of the files of share links containing 'paced', in all")
    parser.add_argument("--paced-rate", type=float, default=16,
                        help="MiB/s at which those files are served, in all (each its share)")
    parser.add_argument("--paced-files", type=int, default=1, help="how many files those shares list")
    args = parser.parse_args()
    PACED["size"] = int(args.paced_size * 1024 * 1024)
    PACED["rate"] = args.paced_rate * 1024 * 1024
    PACED["files"] = max(args.paced_files, 1)
    MARKUP_PROBE["port"] = args.markup_probe_port
    STORAGE["host"] = args.storage_host
    STEP_SECONDS = args.step_seconds
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server(("127.0.0.1", args.port), context)
    print(f"devservice: https://localhost:{args.port}/  demo card: QUARLO-DEMO-2026", flush=True)
    print("devservice: share links containing 'fail' run out of lines; others succeed on line B", flush=True)
    print("devservice: share links containing 'markup' list small files whose names look like markup",
          flush=True)
    print(f"devservice: share links containing 'many' list {MANY_COUNT} files of {MANY_SIZE} bytes", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
