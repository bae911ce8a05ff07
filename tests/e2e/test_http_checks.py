"""What /mcp answers before a message reaches a session: the bearer token, the path, Host, method,
media types, protocol version, session id, the body. Each table holds the variants of one check."""
import json
import re
import select
import ssl
import socket
import time

import pytest

import harness
from harness import DEEP_CASES, nested, ping_nested
from http_harness import HEAD_WAIT, HttpServer, TOKEN, raw_exchange, read_to_close, status_of
from machine import SLACK


@pytest.fixture(scope="module")
def session(server):
    return server.initialize()[0]


def raw_request(server, auth_lines, path="/mcp"):
    head = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nAccept: text/event-stream\r\n".encode()
    return status_of(raw_exchange(server.port, head + b"".join(l + b"\r\n" for l in auth_lines) +
                                  b"Connection: close\r\n\r\n"))


@pytest.mark.parametrize("lines", [
    [],
    [b"Authorization: bearer " + TOKEN.encode()],
    [b"Authorization: Bearer" + TOKEN.encode()],
    [b"Authorization: Bearer  " + TOKEN.encode()],
    [b"Authorization: Bearer " + TOKEN.encode() + b" \t"],
    [b"Authorization: Bearer " + TOKEN[:-1].encode() + b"X"],
    [b"Authorization: Bearer " + TOKEN.encode() + "\u00e9".encode()],
    [b"Authorization: Bearer wrong", b"Authorization: Bearer " + TOKEN.encode()],
    [b"Authorization: Basic " + TOKEN.encode()],
], ids=["missing", "lower-case", "no-blank", "two-blanks", "trailing-blank", "same-length-wrong",
        "non-ascii", "first-of-two-wrong", "other-scheme"])
@pytest.mark.parametrize("path", ["/mcp", "/elsewhere"])
def test_bad_bearer_gets_401_with_empty_body_on_any_path(server, lines, path):
    status, body = raw_request(server, lines, path)
    assert status == 401
    assert body == b""


def test_401_carries_no_challenge_and_logs_nothing(server):
    status, headers, body = server.request("POST", "/mcp", {"Authorization": "Bearer nope"}, "{}")
    assert (status, body) == (401, b"")
    assert "www-authenticate" not in headers
    assert "nope" not in server.stderr()


@pytest.mark.parametrize("lines,reason", [
    ([], "missing"),
    ([b"Authorization: bearer " + TOKEN.encode()], "not Bearer"),
    ([b"Authorization: Basic " + TOKEN.encode()], "not Bearer"),
    ([b"Authorization: Bearer wrong-" + TOKEN.encode()], "another token"),
    ([b"Authorization: Bearer " + TOKEN.encode() + "\u00e9".encode()], "another token"),
], ids=["missing", "lower-case", "other-scheme", "other-token", "non-ascii"])
def test_a_refused_token_is_told_at_debug_level_without_the_token(tmp_path, lines, reason):
    with HttpServer(tmp_path, extra_env={"SPDLOG_LEVEL": "debug"}) as server:
        assert server.started, server.stderr()
        head = f"GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n".encode()
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
            peer = "127.0.0.1:%d" % s.getsockname()[1]
            s.sendall(head + b"".join(l + b"\r\n" for l in lines) + b"\r\n")
            assert s.recv(65536).startswith(b"HTTP/1.1 401 ")
        line = server.wait_for_log("refused a request without the bearer token")
        assert line.endswith(f' DEBUG tarnwick::http: refused a request without the bearer token peer={peer} '
                             f'authorization="{reason}"'), line
        assert server.call("ping", session=server.initialize()[0])["result"] == {}
        assert TOKEN not in server.stderr() and server.stderr().count("without the bearer token") == 1


def test_right_token_reaches_the_router(server):
    assert raw_request(server, [b"Authorization: Bearer " + TOKEN.encode()], "/elsewhere")[0] == 404
    assert raw_request(server, [b"Authorization: Bearer " + TOKEN.encode(), b"Authorization: Bearer wrong"],
                       "/elsewhere")[0] == 404
    for path in ["/", "/mcpx", "/api/v1/repos"]:
        assert server.request("GET", path, server.auth())[0] == 404, path


@pytest.mark.parametrize("host,status,body", [
    ("localhost:{port}", 406, None),
    ("LOCALHOST", 406, None),
    ("[::1]:{port}", 406, None),
    ("127.0.0.1", 406, None),
    ("example.com", 403, b"Forbidden: Host header is not allowed"),
    ("192.168.1.10:{port}", 403, b"Forbidden: Host header is not allowed"),
    ("local\u00e9host", 400, b"Bad Request: Invalid Host header encoding"),
    ("local host", 400, b"Bad Request: Invalid Host header"),
    ("localhost:port", 400, b"Bad Request: Invalid Host header"),
    (None, 400, b"Bad Request: missing Host header"),
])
def test_host_header(server, host, status, body):
    # A POST without Accept passes the Host check only to meet the Accept check (406).
    lines = [f"POST /mcp HTTP/1.1", f"Authorization: Bearer {TOKEN}", "Content-Length: 2", "Connection: close"]
    if host is not None:
        lines.append("Host: " + host.format(port=server.port))
    got_status, got_body = status_of(raw_exchange(server.port, "\r\n".join(lines).encode() + b"\r\n\r\n{}"))
    assert got_status == status
    if body is not None:
        assert got_body == body


def test_forbidden_host_is_logged_as_warning(server):
    # The run of refusals the table above made ends after a quiet second, and the next refusal opens a run of its own,
    # which names its host; one that a busy machine counted in the run before is sent again after a quiet second.
    deadline = time.monotonic() + SLACK
    time.sleep(2.2)
    while True:
        server.request("POST", "/mcp", {**server.auth(), "Host": "evil.example"}, "{}")
        try:
            line = server.wait_for_log("evil.example", timeout=2.2)
            break
        except AssertionError:
            assert time.monotonic() < deadline, server.stderr()
    assert " WARN tarnwick::http: rejected request with disallowed Host header" in line


@pytest.mark.parametrize("method", ["PUT", "PATCH", "HEAD", "OPTIONS"])
def test_other_methods_get_405_with_allow(server, method):
    status, headers, body = server.request(method, "/mcp", server.mcp_headers())
    assert status == 405
    assert headers["allow"] == "GET, POST, DELETE"
    if method != "HEAD":
        assert body == b"Method Not Allowed"


POST_406 = b"Not Acceptable: Client must accept both application/json and text/event-stream"
GET_406 = b"Not Acceptable: Client must accept text/event-stream"
TYPE_415 = b"Unsupported Media Type: Content-Type must be application/json"


@pytest.mark.parametrize("method,accept,content_type,status,body", [
    ("POST", None, "application/json", 406, POST_406),
    ("POST", "application/json", "application/json", 406, POST_406),
    ("POST", "text/event-stream", "application/json", 406, POST_406),
    ("POST", "application/json, text/event-stream", None, 415, TYPE_415),
    ("POST", "application/json, text/event-stream", "text/plain", 415, TYPE_415),
    ("POST", "application/json, text/event-stream", "application/json; charset=utf-8", 400, b"Bad Request: Session ID is required"),
    ("POST", "*/*", "application/json", 400, b"Bad Request: Session ID is required"),
    ("GET", None, None, 406, GET_406),
    ("GET", "application/json", None, 406, GET_406),
    ("GET", "text/event-stream", None, 400, b"Bad Request: Session ID is required"),
])
def test_accept_and_content_type(server, method, accept, content_type, status, body):
    headers = {**server.auth(), "Host": "localhost"}
    if accept is not None:
        headers["Accept"] = accept
    if content_type is not None:
        headers["Content-Type"] = content_type
    payload = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "ping"}) if method == "POST" else None
    got = server.request(method, "/mcp", headers, payload)
    assert (got[0], got[2]) == (status, body)


@pytest.mark.parametrize("version,status,body", [
    ("2025-11-25", 200, None),
    ("2024-11-05", 200, None),
    ("2099-01-01", 400, b"Bad Request: Unsupported MCP-Protocol-Version: 2099-01-01"),
    ("", 400, b"Bad Request: Unsupported MCP-Protocol-Version: "),
    ("2025-06-18\u00e9", 400, b"Bad Request: Invalid MCP-Protocol-Version header encoding"),
])
def test_protocol_version_header(server, session, version, status, body):
    headers = server.mcp_headers(session)
    head = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
    payload = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'
    raw = (f"POST /mcp HTTP/1.1\r\n{head}MCP-Protocol-Version: {version}\r\nContent-Length: {len(payload)}\r\n"
           f"Connection: close\r\n\r\n").encode("utf-8") + payload
    got_status, got_body = status_of(raw_exchange(server.port, raw))
    assert got_status == status
    if body is not None:
        assert got_body == body


@pytest.mark.parametrize("method", ["POST", "GET", "DELETE"])
def test_unknown_and_missing_session_ids(server, method):
    ping = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "ping"}) if method == "POST" else None
    extra = {"Accept": "text/event-stream"} if method == "GET" else {}
    unknown = server.request(method, "/mcp", server.mcp_headers("00000000-0000-4000-8000-000000000000", extra), ping)
    assert (unknown[0], unknown[2]) == (404, b"Not Found: Session not found")
    missing = server.request(method, "/mcp", server.mcp_headers(None, extra), ping)
    assert (missing[0], missing[2]) == (400, b"Bad Request: Session ID is required")


def test_notification_without_session_needs_one(server):
    status, _, body = server.post({"jsonrpc": "2.0", "method": "notifications/initialized"})
    assert (status, body) == (400, b"Bad Request: Session ID is required")


@pytest.mark.parametrize("payload,code", [
    ("{not json", -32700),
    ("", -32700),
    (b"\"\xff\"", -32700),
    ("[1, 2]", -32600),
    ('{"jsonrpc": "2.0", "id": {}, "method": "ping"}', -32600),
    (ping_nested(129), -32700),
    (ping_nested(100_000), -32700),
    (ping_nested(2_000_000, closed=False), -32700),
], ids=["not-json", "empty", "bad-utf8", "array", "object-id", "depth-129", "depth-100000", "depth-2000000-open"])
def test_body_that_is_no_message_gets_a_json_rpc_error(server, session, payload, code):
    status, headers, body = server.post(payload, session)
    assert status == 400
    assert headers["content-type"] == "application/json"
    error = json.loads(body)
    assert error["id"] is None and error["error"]["code"] == code


@pytest.mark.parametrize("depth,closed", DEEP_CASES)
def test_deep_initialize_before_a_session_is_a_parse_error(server, depth, closed):
    message = ('{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",'
               '"capabilities":{},"clientInfo":{"name":"e2e","version":"1"},"x":%s}}' % nested(depth, closed))
    status, _, body = server.post(message)
    assert status == 400
    assert json.loads(body)["error"]["code"] == -32700
    session, _ = server.initialize()
    assert server.call("ping", session=session)["result"] == {}


LIMIT = 128 * 1024 * 1024


def assert_message_too_large(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 413 "), raw[:200]
    assert b"\r\nContent-Type: application/json\r\n" in head
    assert json.loads(body) == {"jsonrpc": "2.0", "id": None, "error": {
        "code": -32600, "message": "message too large: the limit is 128 MiB (134217728 bytes)"}}


@pytest.mark.parametrize("framing,body", [
    (f"Content-Length: {LIMIT + 1}", b""),
    ("Transfer-Encoding: chunked", b"%x\r\n" % (LIMIT + 1)),
], ids=["announced-one-byte-over", "one-chunk-over"])
def test_body_over_the_limit_is_refused_before_it_is_read(server, session, framing, body):
    # Nothing more is sent: the answer comes on what the header or the chunk size announces.
    head = "".join(f"{k}: {v}\r\n" for k, v in server.mcp_headers(session).items())
    raw = f"POST /mcp HTTP/1.1\r\n{head}{framing}\r\n\r\n".encode() + body
    assert_message_too_large(raw_exchange(server.port, raw))
    assert server.call("ping", session=session)["result"] == {}


def test_a_chunked_body_is_refused_once_its_count_passes_the_limit(tmp_path):
    with HttpServer(tmp_path) as server:
        assert server.started, server.stderr()
        session, _ = server.initialize()
        idle = server.rss_kib()
        head = "".join(f"{k}: {v}\r\n" for k, v in server.mcp_headers(session).items())
        piece = b"x" * (1024 * 1024)
        with socket.create_connection(("127.0.0.1", server.port), timeout=20) as s:
            s.sendall(f"POST /mcp HTTP/1.1\r\n{head}Transfer-Encoding: chunked\r\n\r\n".encode())
            sent = 0
            # Sent until the answer shows: the refusal must come once the count passes the limit.
            while not select.select([s], [], [], 0)[0] and sent <= LIMIT + 64 * len(piece):
                s.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
                sent += len(piece)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        assert sent >= LIMIT
        assert_message_too_large(data)
        if not server.sanitized():
            assert peak_kib(server) - idle < LIMIT // 1024 + 32 * 1024
        assert server.call("ping", session=server.initialize()[0])["result"] == {}


def test_a_message_of_100_mib_is_held_at_most_twice_while_read_and_parsed(tmp_path):
    with HttpServer(tmp_path) as server:
        assert server.started, server.stderr()
        server.skip_if_sanitized()
        session, _ = server.initialize()
        idle = server.rss_kib()
        message = b'{"jsonrpc":"2.0","id":3,"method":"ping","params":{"content":"' + b"QUJD" * (25 * 2**20) + b'"}}'
        head = "".join(f"{k}: {v}\r\n" for k, v in server.mcp_headers(session).items()).encode()
        piece = 1024 * 1024
        chunked = b"".join(b"%x\r\n" % len(message[i:i + piece]) + message[i:i + piece] + b"\r\n"
                           for i in range(0, len(message), piece)) + b"0\r\n\r\n"
        for framing, body in [(b"Content-Length: %d\r\n" % len(message), message),
                              (b"Transfer-Encoding: chunked\r\n", chunked)]:
            raw = b"POST /mcp HTTP/1.1\r\n" + head + framing + b"Connection: close\r\n\r\n" + body
            got = raw_exchange(server.port, raw, timeout=60)
            assert status_of(got)[0] == 200 and b'"result":{}' in got, got[:300]
            assert peak_kib(server) - idle < 2.5 * len(message) / 1024, (framing, peak_kib(server) - idle)


def peak_kib(server):
    return harness.peak_kib(server.proc.pid)


@pytest.mark.parametrize("framing", [b"Content-Length: %d\r\n" % (64 * 1024 * 1024), b"Transfer-Encoding: chunked\r\n"],
                         ids=["announced-over-limit", "chunked"])
def test_refused_request_body_is_never_taken_for_the_next_request(server, framing):
    # The unread body carries a request with the right token; it must not get an answer of its own.
    inner = f"GET /elsewhere HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer {TOKEN}\r\n\r\n".encode()
    head = b"POST /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer wrong\r\n" + framing + b"\r\n"
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(head + inner)
        data = b""
        try:
            while chunk := s.recv(65536):
                data += chunk
        except socket.timeout:
            pass  # a connection kept open after the refusal shows in the count below
    assert data.startswith(b"HTTP/1.1 401 ")
    assert data.count(b"HTTP/1.1 ") == 1, data


def test_malformed_request_gets_400_once_the_token_passed(server):
    assert status_of(raw_exchange(server.port, b"NOT HTTP AT ALL\r\n\r\n"))[0] == 401
    bad = f"GET /mcp HTTP/1.1\r\nAuthorization: Bearer {TOKEN}\r\nno colon here\r\n\r\n".encode()
    assert status_of(raw_exchange(server.port, bad))[0] == 400


def framing_head(server, token=TOKEN, eol="\r\n", extra=()):
    lines = ["POST /mcp HTTP/1.1", f"Host: 127.0.0.1:{server.port}", f"Authorization: Bearer {token}",
             "Accept: application/json, text/event-stream", "Content-Type: application/json", *extra]
    return (eol.join(lines) + eol + eol).encode()


PING = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'


@pytest.mark.parametrize("raw,status", [
    (lambda s: framing_head(s, eol="\n", extra=["Content-Length: 0"]), 400),
    (lambda s: framing_head(s, eol="\n", extra=["Content-Length: 0"], token="wrong"), 401),
    (lambda s: framing_head(s, extra=["Content-Length: 0"]).replace(b"Host:", b"X: y\nHost:"), 400),
    (lambda s: framing_head(s, extra=["Transfer-Encoding: chunked"]) + b"zz\r\n" + PING + b"\r\n0\r\n\r\n", 400),
    (lambda s: framing_head(s, extra=["Transfer-Encoding: chunked"]) + b"-1\r\n" + PING + b"\r\n0\r\n\r\n", 400),
], ids=["bare-lf", "bare-lf-without-token", "one-bare-lf", "chunk-size-not-hex", "chunk-size-negative"])
def test_unframeable_requests_get_an_answer_at_once(server, raw, status):
    started = time.monotonic()
    got = raw_exchange(server.port, raw(server), timeout=HEAD_WAIT + SLACK)
    assert time.monotonic() - started < HEAD_WAIT / 2  # long before any wait for more of the request would end
    assert status_of(got)[0] == status, got


def test_expect_100_continue_is_answered_before_the_body(server, session):
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
        s.sendall(framing_head(server, extra=[f"Content-Length: {len(PING)}", "Expect: 100-continue",
                                              f"Mcp-Session-Id: {session}"]))
        interim = s.recv(65536)
        assert interim == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(PING)
        data = b""
        while b"\r\n\r\n" not in data or b'"result"' not in data:
            data += s.recv(65536)
        assert data.startswith(b"HTTP/1.1 200 ")
    # Without the token the final answer comes at once, and no 100.
    got = raw_exchange(server.port, framing_head(server, token="wrong", extra=["Content-Length: 10",
                                                                              "Expect: 100-continue"]), timeout=5)
    assert got.startswith(b"HTTP/1.1 401 ")


@pytest.mark.parametrize("framing,body", [
    (f"Content-Length: {len(PING)}", PING),
    ("Transfer-Encoding: chunked", b"%x\r\n" % len(PING) + PING + b"\r\n0\r\n\r\n"),
], ids=["content-length", "chunked"])
def test_a_body_that_arrives_in_pieces_after_its_header_is_read_whole(server, session, framing, body):
    """The body is parsed from what came with the header when it is all there, and read on when it is not:
    one request's bytes, whatever their split, give one answer, and the next request on the connection too."""
    head = framing_head(server, extra=[framing, f"Mcp-Session-Id: {session}"])
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
        for pieces in ([head + body], [head + body[:7], body[7:]], [head, body[:3], body[3:]]):
            for piece in pieces:
                s.sendall(piece)
                time.sleep(0.05)
            data = b""
            while b'"result"' not in data:
                data += s.recv(65536)
            assert data.startswith(b"HTTP/1.1 200 ") and data.count(b"HTTP/1.1 ") == 1, data


def ping_request(server, session, extra=(), body=PING):
    return framing_head(server, extra=[f"Content-Length: {len(body)}", f"Mcp-Session-Id: {session}", *extra]) + body


# Each case: the bytes sent on one connection, then the statuses answered, in order, before the server closes.
@pytest.mark.parametrize("raw,statuses", [
    (lambda s, id: b"\r\n" + ping_request(s, id, ["Connection: close"]), [200]),
    (lambda s, id: ping_request(s, id) + b"\r\n" + ping_request(s, id, ["Connection: close"]), [200, 200]),
    (lambda s, id: ping_request(s, id) + b"\r\n\r\n" + ping_request(s, id, ["Connection: close"]), [200, 200]),
    (lambda s, id: ping_request(s, id, ["Host: localhost", "Connection: close"]), [400]),
    (lambda s, id: framing_head(s, extra=[f"Mcp-Session-Id: {id}", "Transfer-Encoding: chunked, identity"]) +
     ping_request(s, id), [400]),
    (lambda s, id: framing_head(s, extra=[f"Mcp-Session-Id: {id}", "Transfer-Encoding: gzip"]) +
     ping_request(s, id), [400]),
    (lambda s, id: framing_head(s, extra=[f"Mcp-Session-Id: {id}", "Transfer-Encoding: gzip",
                                          f"Content-Length: {len(PING)}"]) + PING + ping_request(s, id), [400]),
    (lambda s, id: framing_head(s, token="wrong", extra=["Transfer-Encoding: gzip"]) + ping_request(s, id), [401]),
    (lambda s, id: framing_head(s, extra=[f"Mcp-Session-Id: {id}", "Transfer-Encoding: gzip",
                                          "Transfer-Encoding: chunked", "Connection: close"]) +
     b"%x\r\n" % len(PING) + PING + b"\r\n0\r\n\r\n", [200]),
], ids=["empty-line-first", "empty-line-between", "two-empty-lines-between", "two-host-fields",
        "chunked-then-identity", "gzip", "gzip-with-length", "gzip-without-token", "gzip-then-chunked"])
def test_request_framing(server, session, raw, statuses):
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
        s.sendall(raw(server, session))
        data, closed = read_to_close(s)
    assert closed, "the connection was kept open"
    got = [int(code) for code in re.findall(rb"HTTP/1\.1 (\d{3}) ", data)]
    assert got == statuses, data
    if statuses == [400] and b"Host: localhost" in raw(server, session):
        assert data.endswith(b"\r\n\r\nBad Request: Invalid Host header")


def client_hello():
    """The first bytes a TLS client sends: what a client with https:// in its URL opens with."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    with pytest.raises(ssl.SSLWantReadError):
        tls.do_handshake()
    return outgoing.read()


def test_tls_handshake_on_the_plain_port_is_closed_at_once_with_one_warning(server):
    hello = client_hello()
    assert hello[:1] == b"\x16"
    for _ in range(2):
        with socket.create_connection(("127.0.0.1", server.port)) as s:
            s.sendall(hello[:5])  # the record header alone: no whole head ever comes
            # Closed well before the head limit (10 s) would have ended the wait.
            assert read_to_close(s, timeout=5) == (b"", True)
    line = server.wait_for_log("opened a TLS handshake")
    assert " WARN tarnwick::http: " in line and "must start with http://, not https://" in line and "peer=127.0.0.1:" in line
    assert server.stderr().count("opened a TLS handshake") == 1
    assert raw_request(server, [b"Authorization: Bearer " + TOKEN.encode()])[0] != 401  # serving on
