"""Connections that cannot be hoarded: a short wait for the first request head, a cap on open
connections with a clear refusal, and today's long limits once a connection has shown the token."""
import socket
import time

from http_harness import HttpServer, status_of


def open_idle(port, count):
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=20)
        conns.append(s)
    return conns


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


def test_without_the_token_a_head_must_arrive_soon_with_it_the_connection_may_idle(tmp_path):
    with HttpServer(tmp_path) as server:
        assert server.started, server.stderr()
        silent = socket.create_connection(("127.0.0.1", server.port), timeout=20)
        trickling = socket.create_connection(("127.0.0.1", server.port), timeout=20)
        trickling.sendall(b"POST /mcp HTTP/1.1\r\nHost: localhost\r\n")
        trusted = server.connect(timeout=30)
        session, _ = server.initialize(conn=trusted)
        started = time.monotonic()
        for _ in range(6):  # a head that keeps trickling is still held to the same limit
            time.sleep(1)
            trickling.sendall(b"X: y\r\n")
        assert closed_by_peer(silent, 15) and closed_by_peer(trickling, 15)
        assert time.monotonic() - started < 15
        time.sleep(max(0.0, 12 - (time.monotonic() - started)))
        assert ping_on(server, trusted, session)  # past the head limit, the trusted connection still serves
        trusted.close()
        silent.close()
        trickling.close()


def test_connections_past_the_cap_are_refused_clearly_and_service_returns(tmp_path):
    # 64 descriptors allow 32 connections.
    with HttpServer(tmp_path, nofile=64) as server:
        assert server.started, server.stderr()
        held = open_idle(server.port, 32)
        time.sleep(0.3)
        refused = socket.create_connection(("127.0.0.1", server.port), timeout=5)
        refused.sendall(b"GET /mcp HTTP/1.1\r\nHost: localhost\r\n\r\n")
        data = b""
        try:
            while chunk := refused.recv(65536):
                data += chunk
        except (socket.timeout, ConnectionResetError):
            pass
        refused.close()
        assert status_of(data) == (503, b"Service Unavailable: too many open connections"), data
        server.wait_for_log("refused a connection: too many open connections")
        for s in held[:4]:
            s.close()
        time.sleep(0.3)
        session, _ = server.initialize()
        assert server.call("ping", session=session)["result"] == {}
        for s in held[4:]:
            s.close()
        assert "Too many open files" not in server.stderr()


def test_running_out_of_descriptors_is_said_once_and_passes(tmp_path):
    # 24 descriptors run out before the cap of 16 connections is reached.
    with HttpServer(tmp_path, nofile=24) as server:
        assert server.started, server.stderr()
        held = open_idle(server.port, 20)
        time.sleep(2)  # the accept loop meets the limit and backs off
        assert server.stderr().count("accepting a connection failed") == 1, server.stderr()
        assert "Too many open files" in server.stderr()
        for s in held:
            s.close()
        server.wait_for_log("accepting connections again")
        session, _ = server.initialize()
        assert server.call("ping", session=session)["result"] == {}
