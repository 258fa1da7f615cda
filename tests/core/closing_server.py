#!/usr/bin/env python3
"""Serves test_socket_transport from a process of its own: an HTTPS server that answers each
request for /<size>/<end> with a body of <size> bytes and "connection: close", all of it in one
write, then closes the connection at once, with TLS's close_notify first when <end> is "notify"
and without it when it is "close" (as a server does that just shuts its socket).

usage: closing_server.py <certificate folder> <test command>...

The test's command runs with the server's port in QUARLO_CLOSING_SERVER_PORT; its exit code is
this script's. The server is in this process, not the test's: under wine the test's TLS runs
over Windows' own TLS layer, which cannot serve TLS there.
"""

import os
import pathlib
import socket
import ssl
import subprocess
import sys
import tempfile
import threading


def content(size):
    """The test's deterministic bytes (content() in downloadharness.h): xorshift32."""
    out = bytearray(size)
    state = 2463534242
    for i in range(size):
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        out[i] = state & 0xFF
    return bytes(out)


def serve(connection, context):
    try:
        with context.wrap_socket(connection, server_side=True) as tls:
            request = b""
            while b"\r\n\r\n" not in request:
                piece = tls.recv(4096)
                if not piece:
                    return
                request += piece
            _, size, end = request.split(b" ", 2)[1].decode().split("/")
            body = content(int(size))
            tls.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\n"
                        b"content-length: %d\r\nconnection: close\r\n\r\n" % len(body) + body)
            if end == "notify":
                try:
                    tls.unwrap()  # close_notify; the peer's answer to it is not waited for long
                except (ssl.SSLError, OSError):
                    pass
    except (ssl.SSLError, OSError):
        pass  # a client that went away; the test says what it missed


def main():
    certificates = pathlib.Path(sys.argv[1])
    command = sys.argv[2:]
    # Wine's chain engine finds an issuer only among the certificates the server sends.
    with tempfile.NamedTemporaryFile(suffix=".pem", delete=False) as chain:
        chain.write((certificates / "server.pem").read_bytes() + (certificates / "ca.pem").read_bytes())
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(chain.name, certificates / "server.key")
    os.unlink(chain.name)
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(0.2)
    stop = threading.Event()

    def accept():
        while not stop.is_set():
            try:
                connection, _ = listener.accept()
            except socket.timeout:
                continue
            connection.settimeout(30)
            threading.Thread(target=serve, args=(connection, context), daemon=True).start()

    acceptor = threading.Thread(target=accept, daemon=True)
    acceptor.start()
    environment = dict(os.environ, QUARLO_CLOSING_SERVER_PORT=str(listener.getsockname()[1]))
    try:
        return subprocess.run(command, env=environment).returncode
    finally:
        stop.set()
        acceptor.join()
        listener.close()


if __name__ == "__main__":
    sys.exit(main())
