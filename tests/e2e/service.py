"""The test's own client of the substitute service: it plays the service's web site (a task to
hand over) and tells what the storage serves, to compare the files on disk with."""

import http.client
import json
import ssl
import time
from urllib.parse import urlsplit, urlencode

from session import SERVICE_PORT, wait_for


class ServiceClient:
    def __init__(self, ca_file, card):
        self.context = ssl.create_default_context(cafile=str(ca_file))
        self.cookie = None
        reply = self.call("POST", "card/info", {"code": card})
        if not reply.get("ok"):
            raise RuntimeError(f"the service refused the card: {reply}")

    def request(self, method, path, body=None, host="localhost", port=SERVICE_PORT):
        connection = http.client.HTTPSConnection(host, port, context=self.context, timeout=30)
        headers = {"content-type": "application/json"}
        if self.cookie:
            headers["cookie"] = self.cookie
        connection.request(method, path, body=json.dumps(body).encode() if body is not None else None,
                           headers=headers)
        response = connection.getresponse()
        data = response.read()
        cookie = response.getheader("set-cookie")
        if cookie:
            self.cookie = cookie.split(";")[0]
        status, location = response.status, response.getheader("location")
        connection.close()
        return status, location, data

    def call(self, method, endpoint, body=None, **query):
        path = "/api/bdpan/" + endpoint + ("?" + urlencode(query) if query else "")
        _, _, data = self.request(method, path, body)
        return json.loads(data)

    def latest_task(self):
        return self.call("GET", "extract/latest").get("task")

    def extract_until_ready(self, link, timeout=30):
        task = self.call("POST", "extract", {"link": link, "pwd": ""})["task"]
        tid = task["tid"]
        wait_for(lambda: self.call("GET", "extract/status", tid=tid)["task"]["status"] == "ready", timeout,
                 f"task {tid} to be ready", interval=0.3)
        return tid

    def telemetry(self):
        """Every telemetry record the program has sent so far."""
        _, _, data = self.request("GET", "/dev/telemetry")
        return json.loads(data)["reports"]

    def files(self, tid):
        return self.call("GET", "download/list", tid=tid)["files"]

    def content(self, tid, fid):
        """The file's bytes as the storage serves them, following its redirects."""
        url = self.call("GET", "download", tid=tid, fid=fid)["url"]
        for _ in range(5):
            parts = urlsplit(url)
            status, location, data = self.request("GET", parts.path, host=parts.hostname, port=parts.port)
            if status in (301, 302, 303, 307, 308):
                url = parts._replace(path=location).geturl() if location.startswith("/") else location
                continue
            if status != 200:
                raise RuntimeError(f"storage answered {status} for {url}")
            return data
        raise RuntimeError("too many redirects")


def settle(seconds):
    """A short wait for something that must NOT happen (a fetch, a file that must not arrive)."""
    time.sleep(seconds)
