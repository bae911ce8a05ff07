"""The event loops stay shared: a client that pipelines many `tools/list` requests on several connections does
not hold up a ping on another connection, and the 92 KB list is not built again for each request."""
import os
import statistics
import subprocess
import sys
import time
import socket

from http_harness import HttpServer, TOKEN, sse_messages

FLOODERS = 8
BATCH = 200


def ping_on_new_connection(server, session):
    body = b'{"jsonrpc":"2.0","id":7,"method":"ping"}'
    head = "".join(f"{k}: {v}\r\n" for k, v in server.mcp_headers(session).items())
    request = f"POST /mcp HTTP/1.1\r\n{head}Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        s.sendall(request)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    elapsed = time.monotonic() - started
    assert sse_messages(data.partition(b"\r\n\r\n")[2]) == [{"jsonrpc": "2.0", "id": 7, "result": {}}], data
    return elapsed


def test_a_ping_is_answered_soon_while_other_connections_pipeline_tools_list(tmp_path):
    with HttpServer(tmp_path) as server:
        assert server.started, server.stderr()
        sessions = [server.initialize()[0] for _ in range(FLOODERS)]
        probe, _ = server.initialize()
        flooder = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "flood.py"),
                                    str(server.port), TOKEN, str(BATCH), *sessions], preexec_fn=lambda: os.nice(19))
        try:
            time.sleep(1)
            assert flooder.poll() is None
            times = []
            for _ in range(40):
                times.append(ping_on_new_connection(server, probe))
                time.sleep(0.025)
            assert flooder.poll() is None  # it flooded all along
        finally:
            flooder.kill()
            flooder.wait()
        median, worst = statistics.median(times), max(times)
        print(f"ping under {FLOODERS} flooders: median {median * 1000:.1f} ms, max {worst * 1000:.1f} ms")
        # The goal is 50 ms median and 200 ms max (about 1 ms and 10 ms measured); these bounds only catch the fault
        # (a median of hundreds of milliseconds, seconds at worst) on a loaded machine.
        assert median < 0.1 and worst < 2, sorted(times)
