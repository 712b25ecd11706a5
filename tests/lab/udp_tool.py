#!/usr/bin/env python3
"""UDP helpers for the end-to-end tests.

  udp_tool.py echo PORT            echo every datagram on 127.0.0.1:PORT (stands in for WireGuard)
  udp_tool.py probe PORT SIZE...   send one datagram of each size to 127.0.0.1:PORT and expect each
                                   back unchanged; retries a few times while the tunnel comes up
"""
import os
import socket
import sys
import time


def echo(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    while True:
        data, addr = s.recvfrom(65535)
        s.sendto(data, addr)


def probe(port, sizes, deadline_s=30.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.5)
    end = time.monotonic() + deadline_s
    for size in sizes:
        payload = os.urandom(size)
        while True:
            if time.monotonic() > end:
                print(f"no echo for a {size}-byte datagram", file=sys.stderr)
                return 1
            s.sendto(payload, ("127.0.0.1", port))
            try:
                while True:
                    data, _ = s.recvfrom(65535)
                    if data == payload:
                        break
            except socket.timeout:
                continue
            break
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "echo":
        echo(int(sys.argv[2]))
    else:
        sys.exit(probe(int(sys.argv[2]), [int(x) for x in sys.argv[3:]]))
