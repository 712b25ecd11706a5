#!/usr/bin/env python3
"""Readiness and status for systemd's Type=notify: a datagram socket stands in for the service
manager's. Each mode says READY=1 once it can do its work, keeps STATUS= current (the hub: tunnels
open; the client: where its connection stands) and says STOPPING=1 at the orderly stop.

  notify_test.py BINARY
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lab"))
from ports import free_ports  # noqa: E402

BIN = os.path.realpath(sys.argv[1])


class Manager:
    """The service manager's end: collects every message sent to NOTIFY_SOCKET."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []

    def expect(self, line, limit=10.0):
        """Waits until some message holds `line` as one of its lines; returns that message."""
        return self.expect_where(lambda m: line in m.split("\n"), line, limit)

    def expect_where(self, holds, what, limit=10.0):
        end = time.monotonic() + limit
        while True:
            for m in self.messages:
                if holds(m):
                    return m
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {what!r} among {self.messages!r}")
            self.sock.settimeout(left)
            try:
                self.messages.append(self.sock.recv(4096).decode())
            except socket.timeout:
                pass


def start(args, manager):
    env = dict(os.environ, NOTIFY_SOCKET=manager.path)
    return subprocess.Popen([BIN] + args, env=env, stderr=subprocess.PIPE, text=True)


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=10)
    assert proc.returncode == 0, (proc.returncode, err)
    return err


def hub_case(directory):
    manager = Manager(directory)
    port, wg = free_ports(1, 1)
    hub = start(["server", "--port", str(port), "--wireguard-port", str(wg)], manager)
    try:
        ready = manager.expect("READY=1")
        assert f"STATUS=listening on 127.0.0.1:{port}; tunnels open: 0" in ready, ready
        # Readiness means the port takes connections now, with no retry.
        tunnel = socket.create_connection(("127.0.0.1", port), timeout=5)
        tunnel.sendall(b"GET /vell-tunnel HTTP/1.1\r\nHost: hub\r\nUpgrade: vell-wg/1\r\n"
                       b"Connection: Upgrade\r\n\r\n")
        assert tunnel.recv(12) == b"HTTP/1.1 101", "the hub refused the upgrade"
        manager.expect(f"STATUS=listening on 127.0.0.1:{port}; tunnels open: 1")
        tunnel.close()
        manager.expect(f"STATUS=listening on 127.0.0.1:{port}; tunnels open: 0")
        stop(hub)
        manager.expect("STOPPING=1")
    finally:
        hub.kill()
        hub.wait()


def hub_refused_case(directory):
    """A hub that cannot listen never says it is ready; systemd sees the start fail."""
    manager = Manager(directory)
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        hub = start(["server", "--port", str(taken.getsockname()[1])], manager)
        _, err = hub.communicate(timeout=10)
    assert hub.returncode == 1 and "cannot serve" in err, (hub.returncode, err)
    manager.sock.settimeout(0.2)
    try:
        while True:
            manager.messages.append(manager.sock.recv(4096).decode())
    except socket.timeout:
        pass
    assert not any("READY=1" in m for m in manager.messages), manager.messages


def client_case(directory):
    manager = Manager(directory)
    hub_port, local = free_ports(1, 1)
    # Nothing listens at the hub's port: the client is ready (its socket is bound) and waits.
    client = start(["client", "--hub", f"127.0.0.1:{hub_port}",
                    "--listen", f"127.0.0.1:{local}"], manager)
    try:
        ready = manager.expect("READY=1")
        assert f"STATUS=connecting to 127.0.0.1:{hub_port}" in ready, ready
        # Readiness means the local socket is bound: it is taken.
        taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            taken.bind(("127.0.0.1", local))
            raise AssertionError("the client said it was ready before binding its socket")
        except OSError:
            pass
        finally:
            taken.close()
        # The supervisor's line on the failed try becomes the status.
        waiting = f"STATUS=cannot reach 127.0.0.1:{hub_port} over TCP"
        manager.expect_where(lambda m: m.startswith(waiting) and m.endswith("(next try in 1s)"),
                             waiting)
        err = stop(client)
        manager.expect("STOPPING=1")
        assert err.rstrip().endswith("stopped"), err
    finally:
        client.kill()
        client.wait()


def main():
    with tempfile.TemporaryDirectory(prefix="vell-notify.") as d:
        os.mkdir(os.path.join(d, "hub"))
        os.mkdir(os.path.join(d, "client"))
        os.mkdir(os.path.join(d, "refused"))
        hub_case(os.path.join(d, "hub"))
        hub_refused_case(os.path.join(d, "refused"))
        client_case(os.path.join(d, "client"))
    print("notify: ok")


if __name__ == "__main__":
    main()
