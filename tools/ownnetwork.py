"""Runs a script in a network namespace of its own, with only the loopback device, up.

A script that serves or calls fixed ports (the substitute service, a test's listeners) takes one,
so that what someone else runs on this machine neither disturbs it nor is hit by it.
"""

import fcntl
import os
import socket
import struct
import sys


def in_own_network(marker):
    """Re-runs the calling script under `unshare --net` (as a mapped root where not root), then
    brings up its loopback device. `marker` names the environment variable that says the re-run
    is already inside."""
    if os.environ.get(marker) == "1":
        SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as handle:
            request = struct.pack("16sh14s", b"lo", 0, b"")
            flags = struct.unpack("16sh14s", fcntl.ioctl(handle, SIOCGIFFLAGS, request))[1]
            fcntl.ioctl(handle, SIOCSIFFLAGS, struct.pack("16sh14s", b"lo", flags | IFF_UP, b""))
        return
    unshare = ["unshare", "--net"] + ([] if os.getuid() == 0 else ["--map-root-user"])
    os.environ[marker] = "1"
    os.execvp(unshare[0], unshare + [sys.executable, *sys.argv])
