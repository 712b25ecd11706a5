#!/usr/bin/env python3
"""Free loopback ports for the tests.

  ports.py TCP UDP     prints that many free TCP ports, then that many free UDP ports

A port that bind(0) hands out comes from the kernel's ephemeral range, the same range from which
every outgoing connection of every test running beside us takes its local port: between the
choice and the server's start, one of them may take it. The ports here are drawn at random from
below that range, where only other tests' explicit choices land, and each was bindable a moment
ago.
"""
import random
import socket
import sys


def _ephemeral_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _bindable(port, kind):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def _kernel_choice(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_ports(tcp=0, udp=0):
    low, high = 10000, _ephemeral_start() - 1
    chosen = []
    for kind in [socket.SOCK_STREAM] * tcp + [socket.SOCK_DGRAM] * udp:
        port = None
        for _ in range(200) if high - low >= 1000 else ():
            candidate = random.randint(low, high)
            if candidate not in chosen and _bindable(candidate, kind):
                port = candidate
                break
        chosen.append(port if port is not None else _kernel_choice(kind))
    return chosen


if __name__ == "__main__":
    print(*free_ports(int(sys.argv[1]), int(sys.argv[2])))
