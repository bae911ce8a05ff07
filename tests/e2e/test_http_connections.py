"""Connections that cannot be hoarded: a short wait for the first request head, one answer (401) for a request
without the token, at most half of the slots for connections that have not shown it, an exact cap with a clear
refusal, and today's long limits once a connection has shown the token."""
import os
import re
import resource
import socket
import statistics
import subprocess
import sys
import threading
import time

import pytest

from http_harness import HEAD_WAIT, HttpServer, TOKEN, read_to_close, server_sockets, sse_messages, status_of
from machine import SLACK

CONNECT_FLOOD = os.path.join(os.path.dirname(__file__), "connect_flood.py")


def closed_by_peer(s, timeout):
    s.settimeout(timeout)
    try:
        return s.recv(65536) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def ping_on(server, conn, session):
    return server.call("ping", session=session, conn=conn)["result"] == {}


def sockets_fall_to(server, most):
    """Waits until the server holds at most `most` sockets, its listening one among them, as it will once it has
    seen the connections it had close."""
    deadline = time.monotonic() + SLACK
    while (held := server_sockets(server)) > most:
        assert time.monotonic() < deadline, f"the server still holds {held} sockets"
        time.sleep(0.02)


def sent_until_closed(s, data, most):
    """Sends `data` once a second until the server closes `s`, for at most `most` seconds; whether it closed."""
    deadline = time.monotonic() + most
    while time.monotonic() < deadline:
        try:
            s.sendall(data)
        except OSError:
            return True
        if closed_by_peer(s, 1):
            return True
    return False


def test_without_the_token_a_head_must_arrive_soon_with_it_the_connection_may_idle(tmp_path):
    with HttpServer(tmp_path) as server:
        assert server.started, server.stderr()
        silent = socket.create_connection(("127.0.0.1", server.port), timeout=20)
        trickling = socket.create_connection(("127.0.0.1", server.port), timeout=20)
        trickling.sendall(b"POST /mcp HTTP/1.1\r\nHost: localhost\r\n")
        trusted = server.connect(timeout=30)
        session, _ = server.initialize(conn=trusted)
        started = time.monotonic()
        # A head that keeps trickling is still held to the same limit: it is closed while it trickles on.
        assert sent_until_closed(trickling, b"X: y\r\n", HEAD_WAIT + SLACK)
        assert closed_by_peer(silent, SLACK)
        assert time.monotonic() - started < HEAD_WAIT + SLACK
        time.sleep(max(0.0, HEAD_WAIT + 2 - (time.monotonic() - started)))
        assert ping_on(server, trusted, session)  # past the head limit, the trusted connection still serves
        trusted.close()
        silent.close()
        trickling.close()


def ping_bytes(server, session):
    body = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'
    head = "".join(f"{k}: {v}\r\n" for k, v in server.mcp_headers(session).items())
    return f"POST /mcp HTTP/1.1\r\n{head}Content-Length: {len(body)}\r\n\r\n".encode() + body


def trusted_connection(server, session):
    """A keep-alive connection on which a request with the token was answered."""
    conn = server.connect(timeout=10)
    assert ping_on(server, conn, session)
    return conn


def test_a_request_without_the_token_is_answered_once_and_its_connection_closed(tmp_path):
    with HttpServer(tmp_path) as server:
        assert server.started, server.stderr()
        session, _ = server.initialize()
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
            # The second request, with the token, is never read.
            s.sendall(f"GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n\r\n".encode() + ping_bytes(server, session))
            data, _ = read_to_close(s)
        assert re.findall(rb"HTTP/1\.1 (\d{3}) ", data) == [b"401"], data
        assert b"\r\nConnection: close\r\n" in data


def test_connections_past_the_cap_are_refused_clearly_and_service_returns(tmp_path):
    # 64 descriptors allow 32 connections.
    with HttpServer(tmp_path, nofile=64) as server:
        assert server.started, server.stderr()
        session, _ = server.initialize()
        held = [trusted_connection(server, session) for _ in range(32)]
        for token in (TOKEN, None):
            refused = socket.create_connection(("127.0.0.1", server.port), timeout=5)
            auth = f"Authorization: Bearer {token}\r\n" if token else ""
            refused.sendall(f"GET /mcp HTTP/1.1\r\nHost: localhost\r\n{auth}\r\n".encode())
            data, _ = read_to_close(refused)
            refused.close()
            assert status_of(data) == (503, b"Service Unavailable: too many open connections"), data
        server.wait_for_log("refused a connection: too many open connections")
        assert all(ping_on(server, conn, session) for conn in held)  # the refusals cost the held ones nothing
        for conn in held[:4]:
            conn.close()
        sockets_fall_to(server, 32 - 4 + 1)
        session, _ = server.initialize()
        assert server.call("ping", session=session)["result"] == {}
        for conn in held[4:]:
            conn.close()
        assert "Too many open files" not in server.stderr()


def test_the_cap_holds_however_fast_connections_come(tmp_path):
    with HttpServer(tmp_path, nofile=64) as server:  # 32 connections
        assert server.started, server.stderr()
        session, _ = server.initialize()
        request = ping_bytes(server, session)
        start = threading.Barrier(64)
        served, sockets = [], []
        lock = threading.Lock()

        def client():
            s = socket.socket()
            s.settimeout(10)
            start.wait()
            try:
                s.connect(("127.0.0.1", server.port))
                s.sendall(request)
                data = s.recv(65536)
            except OSError:
                data = b""
            with lock:
                sockets.append(s)
                if data.startswith(b"HTTP/1.1 200 "):
                    served.append(s)
                else:
                    assert data == b"" or data.startswith(b"HTTP/1.1 503 "), data

        threads = [threading.Thread(target=client) for _ in range(64)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert 0 < len(served) <= 32, len(served)
        sockets_fall_to(server, 32 + 1)  # and the listening socket
        for s in sockets:
            s.close()
        sockets_fall_to(server, 1)
        assert server.call("ping", session=session)["result"] == {}


def test_connections_without_the_token_never_keep_a_client_with_it_out(tmp_path):
    # 32 connections, at most 16 of them without the token.
    with HttpServer(tmp_path, nofile=64) as server:
        assert server.started, server.stderr()
        session, _ = server.initialize()
        before = [trusted_connection(server, session) for _ in range(4)]
        stop = threading.Event()
        answers = []

        def silent():
            # Holds a connection that never sends a byte for as long as the server lets it, then opens another.
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", server.port), timeout=15) as s:
                        s.settimeout(0.5)
                        while not stop.is_set():
                            try:
                                if not s.recv(65536):
                                    break
                            except socket.timeout:
                                pass
                except OSError:
                    time.sleep(0.01)

        def asking():
            # A request without the token every 50 ms, on the same connection while the server keeps it.
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", server.port), timeout=15) as s:
                        while not stop.is_set():
                            s.sendall(f"GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n\r\n".encode())
                            got = s.recv(65536)
                            answers.append(got[:12])
                            if not got or b"Connection: close" in got:
                                break
                            time.sleep(0.05)
                except OSError:
                    time.sleep(0.01)

        attack = [threading.Thread(target=silent) for _ in range(48)] + [threading.Thread(target=asking) for _ in range(16)]
        for t in attack:
            t.start()
        try:
            time.sleep(1)
            latencies = []
            for _ in range(10):
                started = time.monotonic()
                with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
                    s.sendall(ping_bytes(server, session))
                    data = s.recv(65536)
                latencies.append(time.monotonic() - started)
                assert data.startswith(b"HTTP/1.1 200 "), data
                time.sleep(0.05)
            # The half that connections with the token may always take is there to take.
            held = [trusted_connection(server, session) for _ in range(8)]
            assert all(ping_on(server, conn, session) for conn in before + held)
        finally:
            stop.set()
            for t in attack:
                t.join()
        assert answers and set(answers) == {b"HTTP/1.1 401"}, set(answers)
        print(f"with the token under attack: median {sorted(latencies)[5] * 1000:.0f} ms, max {max(latencies) * 1000:.0f} ms")
        for conn in before + held:
            conn.close()


def ping_on_new_connection(server, session, timeout=5):
    """Seconds until a ping sent on a connection of its own was answered, or what came instead."""
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", server.port), timeout=timeout) as s:
            s.sendall(ping_bytes(server, session).replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1))
            data, _ = read_to_close(s, timeout)
    except OSError as e:
        return repr(e)
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200 ") or sse_messages(body)[:1] != [{"jsonrpc": "2.0", "id": 1, "result": {}}]:
        return repr(data[:40])
    return time.monotonic() - started


@pytest.mark.parametrize("hold,kind", [(2, "silent"), (8, "silent"), (2, "slow"), (2, "tls")])
def test_a_flood_of_new_connections_without_the_token_does_not_hold_up_one_with_it(tmp_path, hold, kind):
    # Four threads open connections without the token as fast as they can, each held `hold` seconds. A ping held up
    # by them waits for them to be let go; one whose connection the system dropped under the flood is sent again a
    # second later, which is the system's time, not the server's: most are answered at once, and none waits `hold`.
    with HttpServer(tmp_path, nofile=64) as server:  # 32 connections, at most 16 of them without the token
        assert server.started, server.stderr()
        session, _ = server.initialize()
        flooder = subprocess.Popen([sys.executable, CONNECT_FLOOD, str(server.port), "4", str(hold), kind, "60"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            time.sleep(1)
            started = time.monotonic()
            latencies, sockets = [], []
            for _ in range(10):
                latencies.append(ping_on_new_connection(server, session, timeout=hold + SLACK))
                sockets.append(server_sockets(server))
                time.sleep(0.1)
            flooding = time.monotonic() - started
            flooded_all_along = flooder.poll() is None
        finally:
            opened, _ = flooder.communicate(b"", timeout=30)
        shown = [t if isinstance(t, str) else f"{t * 1000:.0f} ms" for t in latencies]
        print(f"{kind} connections held {hold} s, {int(opened) / (flooding + 1):.0f} a second: pings took {shown}")
        assert flooded_all_along
        assert all(not isinstance(t, str) for t in latencies), shown
        assert statistics.median(latencies) < 1 and max(latencies) < hold, shown
        # The cap, the 8 that may wait for a slot closing for them, the one being judged, and the listener.
        assert max(sockets) <= 32 + 8 + 1 + 1, sockets
        assert "Too many open files" not in server.stderr()


def test_running_out_of_descriptors_is_said_once_and_passes(tmp_path):
    # The descriptor plan leaves every connection it takes its descriptor; a limit lowered while the server runs
    # (prlimit --pid) leaves it none for the next connection.
    with HttpServer(tmp_path, nofile=64) as server:
        assert server.started, server.stderr()
        session, _ = server.initialize()
        sockets_fall_to(server, 1)
        # A new descriptor takes the lowest free number, which must be below the limit.
        taken = {int(fd) for fd in os.listdir(f"/proc/{server.proc.pid}/fd")}
        resource.prlimit(server.proc.pid, resource.RLIMIT_NOFILE, (min(set(range(len(taken) + 1)) - taken), 64))
        held = []
        for _ in range(3):  # each showing the token, so none is closed to make room
            held.append(socket.create_connection(("127.0.0.1", server.port), timeout=SLACK))
            held[-1].sendall(ping_bytes(server, session))
        server.wait_for_log("accepting a connection failed", timeout=SLACK)
        time.sleep(2)  # the accept loop tries again and backs off
        assert server.stderr().count("accepting a connection failed") == 1, server.stderr()
        assert "Too many open files" in server.stderr()
        resource.prlimit(server.proc.pid, resource.RLIMIT_NOFILE, (64, 64))
        server.wait_for_log("accepting connections again", timeout=SLACK)
        # Those that waited are taken and answered.
        assert all(s.recv(65536).startswith(b"HTTP/1.1 200 ") for s in held)
        for s in held:
            s.close()
        session, _ = server.initialize()
        assert server.call("ping", session=session)["result"] == {}


def ping_in_parts(server, session, how, timeout=5):
    """Seconds until a ping was answered on a connection of its own, its head sent `how`: ("split", ms) as its request
    line and the rest that many milliseconds later, or ("large", kib) in one write with a header of that size; or
    what came instead."""
    request = ping_bytes(server, session).replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1)
    kind, size = how
    if kind == "large":
        request = request.replace(b"\r\n", f"\r\nX-Padding: {'p' * size * 1024}\r\n".encode(), 1)
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", server.port), timeout=timeout) as s:
            if kind == "split":
                line = request.index(b"\r\n") + 2
                s.sendall(request[:line])
                time.sleep(size / 1000)
                s.sendall(request[line:])
            else:
                s.sendall(request)
            data, _ = read_to_close(s, timeout)
    except OSError as e:
        return repr(e)
    if not data.startswith(b"HTTP/1.1 200 "):
        return repr(data[:40])
    return time.monotonic() - started


def test_a_head_that_comes_in_parts_or_is_large_is_answered_under_a_flood_of_those_refused_whatever_they_send(tmp_path):
    # Connections that sent nothing, whole heads without the token and TLS hellos, in turn: none of them can be the
    # token holder's, so none takes the place of a head under way, however many come.
    with HttpServer(tmp_path, nofile=64) as server:  # 32 connections, at most 16 of them without the token
        assert server.started, server.stderr()
        session, _ = server.initialize()
        flooder = subprocess.Popen([sys.executable, CONNECT_FLOOD, str(server.port), "4", "2", "silent,head,tls", "60",
                                    "1000"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            time.sleep(1.5)  # the untrusted half is full, and the silent ones the system held back come in
            results = {}
            for how in [("split", 10), ("split", 50), ("large", 20)] * 4:
                results.setdefault(how, []).append(ping_in_parts(server, session, how))
                time.sleep(0.05)
            flooded_all_along = flooder.poll() is None
        finally:
            opened, _ = flooder.communicate(b"", timeout=30)
        shown = {f"{k} {n}": [t if isinstance(t, str) else f"{t * 1000:.0f} ms" for t in v] for (k, n), v in results.items()}
        print(f"{int(opened)} connections in the flood: {shown}")
        assert flooded_all_along
        assert all(not isinstance(t, str) for times in results.values() for t in times), shown


def test_warnings_a_peer_can_repeat_come_once_a_run_and_then_with_how_many_more(tmp_path):
    with HttpServer(tmp_path, nofile=64) as server:  # 32 connections
        assert server.started, server.stderr()
        session, _ = server.initialize()
        held = [trusted_connection(server, session) for _ in range(32)]
        for _ in range(30):
            with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
                s.sendall(b"GET /mcp HTTP/1.1\r\nHost: localhost\r\n\r\n")
                data, _ = read_to_close(s)
            assert status_of(data)[0] == 503, data
        for conn in held:
            conn.close()
        sockets_fall_to(server, 1)
        for n in range(20):
            status, _, _ = server.request("POST", "/mcp", {**server.auth(), "Host": f"evil{n}.example"}, "{}")
            assert status == 403

        def said(lines):
            # Each line opens a run or, with more=N, adds how many more came in it: one line per occurrence no longer.
            return sum(int(re.search(r" more=(\d+) seconds=", line)[1]) if " more=" in line else 1 for line in lines)

        # A quiet second ends each run; its line comes within the next.
        deadline = time.monotonic() + 2 + SLACK
        while True:
            log = server.stderr().splitlines()
            refused = [line for line in log if "refused a connection: too many open connections" in line]
            hosts = [line for line in log if "rejected request with disallowed Host header" in line]
            if (said(refused), said(hosts)) == (30, 20) or time.monotonic() > deadline:
                break
            time.sleep(0.1)

    # A run is said in two lines; one that a stalled machine split in two, in four.
    assert said(refused) == 30 and len(refused) in (2, 4), refused
    assert said(hosts) == 20 and len(hosts) in (2, 4) and 'host="evil0.example"' in hosts[0], hosts
