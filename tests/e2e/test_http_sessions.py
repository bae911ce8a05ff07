"""MCP sessions over HTTP: initialization, event streams, termination, isolation and resource use."""
import json
import re
import socket
import threading
import time

from call_clients import MAX_SESSIONS
from fake_forgejo import FakeForgejo
import harness
from http_harness import HttpServer, PROTOCOL, sse_events, sse_messages


def test_initialize_creates_a_session_and_answers_on_a_primed_stream(server):
    status, headers, body = server.post({"jsonrpc": "2.0", "id": "init", "method": "initialize", "params": {
        "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})
    assert status == 200
    assert headers["content-type"] == "text/event-stream"
    session = headers["mcp-session-id"]
    assert len(session) >= 32 and all(0x21 <= ord(ch) <= 0x7E for ch in session)
    events = sse_events(body)
    # No event id: with one, a client takes the stream for resumable and reopens it after an error answer.
    assert events[0]["retry"] == "3000" and events[0]["data"] == "" and "id" not in events[0]
    response = json.loads(events[1]["data"])
    assert response["id"] == "init"
    assert response["result"]["protocolVersion"] == "2025-06-18"
    assert response["result"]["serverInfo"]["name"] == "tarnwick"
    assert len(events) == 2

    status, headers, body = server.post({"jsonrpc": "2.0", "method": "notifications/initialized"}, session)
    assert (status, body) == (202, b"")
    assert "mcp-session-id" not in headers


def test_requests_in_a_session_on_one_connection(server):
    conn = server.connect()
    session, _ = server.initialize(conn)
    extra = {"MCP-Protocol-Version": PROTOCOL}
    for rid in range(1, 4):
        status, _, body = server.post({"jsonrpc": "2.0", "id": rid, "method": "ping"}, session, extra, conn)
        assert status == 200
        assert sse_messages(body) == [{"jsonrpc": "2.0", "id": rid, "result": {}}]
    listed = server.call("tools/list", session=session, conn=conn)
    assert isinstance(listed["result"]["tools"], list)
    # A client's response to nothing we asked is accepted and dropped.
    status, _, body = server.post({"jsonrpc": "2.0", "id": 99, "result": {}}, session, conn=conn)
    assert (status, body) == (202, b"")
    conn.close()


def test_tool_call_answer_arrives_on_the_stream_from_the_pool(server):
    session, _ = server.initialize()
    # Well under the keep-alive interval: a lost wake-up would only be noticed at the next keep-alive.
    conn = server.connect(timeout=10)
    reply = server.call("tools/call", {"name": "no_such_tool", "arguments": {}}, session=session, rid=7, conn=conn)
    conn.close()
    assert reply["id"] == 7
    assert reply["error"]["code"] == -32602


def test_sessions_are_independent_and_end_on_delete(server):
    a, _ = server.initialize()
    b, _ = server.initialize()
    assert a != b
    status, _, body = server.request("DELETE", "/mcp", server.mcp_headers(a))
    assert (status, body) == (200, b"")
    for method in ["POST", "GET", "DELETE"]:
        extra = {"Accept": "text/event-stream"} if method == "GET" else {}
        payload = '{"jsonrpc":"2.0","id":1,"method":"ping"}' if method == "POST" else None
        status, _, body = server.request(method, "/mcp", server.mcp_headers(a, extra), payload)
        assert (status, body) == (404, b"Not Found: Session not found"), method
    assert server.call("ping", session=b)["result"] == {}


def test_standalone_stream_is_primed_and_ends_with_its_session(server):
    session, _ = server.initialize()
    conn = server.connect()
    conn.request("GET", "/mcp", headers=server.mcp_headers(session, {"Accept": "text/event-stream"}))
    stream = conn.getresponse()
    assert stream.status == 200
    assert stream.getheader("Content-Type") == "text/event-stream"
    first = sse_events(stream.read1(65536))
    assert first[0]["retry"] == "3000"
    # The session keeps answering while its stream is open.
    assert server.call("ping", session=session)["result"] == {}
    assert server.request("DELETE", "/mcp", server.mcp_headers(session))[0] == 200
    rest = stream.read()  # returns once the server has ended the stream
    assert all(not e.get("data") for e in sse_events(rest))
    conn.close()


def test_a_client_that_stops_reading_does_not_hold_up_others(server):
    session, _ = server.initialize()
    stalled = socket.create_connection(("127.0.0.1", server.port))
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    head = "".join(f"{k}: {v}\r\n" for k, v in server.mcp_headers(session).items())
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})
    request = f"POST /mcp HTTP/1.1\r\n{head}Content-Length: {len(body)}\r\n\r\n{body}".encode()
    stalled.settimeout(2)
    stalled_write = False
    try:
        for _ in range(20000):  # far more answer bytes than the socket buffers between us hold
            stalled.sendall(request)
    except socket.timeout:
        stalled_write = True  # the server stopped reading from us: its writes to us are blocked
    assert stalled_write
    for rid in range(5):
        other, _ = server.initialize()
        assert server.call("ping", session=other, rid=rid)["result"] == {}
    assert server.call("ping", session=session)["result"] == {}
    stalled.close()


def test_memory_returns_near_idle_after_many_sessions(server):
    server.skip_if_sanitized()
    conn = server.connect()

    def cycle(count):
        for _ in range(count):
            session, _ = server.initialize(conn)
            server.call("tools/list", session=session, conn=conn)
            assert server.request("DELETE", "/mcp", server.mcp_headers(session), conn=conn)[0] == 200

    cycle(50)  # warm up allocator caches and thread arenas
    idle = server.rss_kib()
    cycle(200)
    after = server.rss_kib()
    assert server.call("ping", session=server.initialize(conn)[0], conn=conn)["result"] == {}
    conn.close()
    # Growth well below what 200 live sessions with their answers would hold.
    assert after - idle < 8 * 1024, (idle, after)


def alive(server, session):
    status, _, body = server.post({"jsonrpc": "2.0", "id": 1, "method": "ping"}, session)
    assert status in (200, 404), (status, body)
    return status == 200


def test_past_the_session_limit_the_session_idle_longest_is_closed(tmp_path):
    with HttpServer(tmp_path) as server:
        assert server.started, server.stderr()
        streaming, _ = server.initialize()
        oldest_idle, _ = server.initialize()
        conn = server.connect()
        conn.request("GET", "/mcp", headers=server.mcp_headers(streaming, {"Accept": "text/event-stream"}))
        stream = conn.getresponse()
        assert stream.status == 200
        idle = server.rss_kib()
        answers = server.open_sessions(MAX_SESSIONS - 2)  # the table is full
        assert {status for status, _ in answers} == {200}
        assert alive(server, oldest_idle) and alive(server, streaming)  # seen again: now the newest
        answers += server.open_sessions(3)
        assert {status for status, _ in answers} == {200}
        # The three taken were the fillers seen longest ago; neither session just seen went, nor the stream's.
        assert [alive(server, session) for _, session in answers[:4]] == [False, False, False, True]
        assert alive(server, oldest_idle) and alive(server, streaming) and alive(server, answers[-1][1])
        # Many times the limit costs no more than the limit.
        answers = server.open_sessions(3 * MAX_SESSIONS)
        assert {status for status, _ in answers} == {200}
        assert alive(server, answers[-1][1]) and not alive(server, answers[-MAX_SESSIONS][1])
        assert alive(server, streaming)
        if not server.sanitized():
            assert server.rss_kib() - idle < 64 * 1024, (idle, server.rss_kib())
        conn.close()


def read_answer(s):
    """One whole answer that carries a Content-Length: its head and its body."""
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)[1])
    while len(body) < length:
        body += s.recv(65536)
    return head, body


def test_a_session_whose_request_is_still_arriving_is_not_the_one_closed_for_a_new_one(tmp_path):
    with HttpServer(tmp_path) as server:
        assert server.started, server.stderr()
        uploading, _ = server.initialize()  # seen longest ago of all: only its request in flight can keep it
        body = json.dumps({"jsonrpc": "2.0", "id": 5, "method": "ping", "params": {"pad": "x" * (8 << 20)}}).encode()
        head = "".join(f"{k}: {v}\r\n" for k, v in server.mcp_headers(uploading).items())
        fillers_done = threading.Event()
        with socket.create_connection(("127.0.0.1", server.port), timeout=60) as s:
            s.sendall(f"POST /mcp HTTP/1.1\r\n{head}Content-Length: {len(body)}\r\n\r\n".encode() + body[:1])

            def upload():
                # Slowly, and its last byte only once the new sessions are all there.
                sent = 1
                while sent < len(body) - 1 and not fillers_done.is_set():
                    piece = body[sent:min(sent + 64 * 1024, len(body) - 1)]
                    s.sendall(piece)
                    sent += len(piece)
                    time.sleep(0.02)
                fillers_done.wait()
                s.sendall(body[sent:])

            uploader = threading.Thread(target=upload)
            uploader.start()
            try:
                answers = server.open_sessions(MAX_SESSIONS)  # one more than the table holds beside it
            finally:
                fillers_done.set()
                uploader.join()
            head, body = read_answer(s)
        assert {status for status, _ in answers} == {200}
        assert head.startswith(b"HTTP/1.1 200 "), (head, body)
        assert sse_messages(body)[0] == {"jsonrpc": "2.0", "id": 5, "result": {}}
        assert alive(server, uploading)
        assert not alive(server, answers[0][1])  # the session idle longest went instead


def test_what_initialize_sends_is_not_kept_with_its_session(tmp_path):
    with HttpServer(tmp_path) as server:
        assert server.started, server.stderr()
        server.skip_if_sanitized()
        big = {"name": "e2e", "version": "1", "padding": ["x" * 1000] * 2000}  # 2 MB of text, more as a document
        server.open_sessions(4, client_info=big)
        idle = server.rss_kib()
        answers = server.open_sessions(40, batch=4, client_info=big)
        assert {status for status, _ in answers} == {200}
        assert server.rss_kib() - idle < 16 * 1024, (idle, server.rss_kib())


def peak_kib(server):
    return harness.peak_kib(server.proc.pid)


def test_large_tool_calls_cost_a_few_times_their_size_and_give_it_back(tmp_path):
    with HttpServer(tmp_path) as server:
        assert server.started, server.stderr()
        server.skip_if_sanitized()
        large_calls(server)


def large_calls(server):
    session, _ = server.initialize()
    items = json.dumps(["abcdefghij"] * (4 * 1024 * 1024 // 14 - 64))
    message = ('{"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"get_repo",'
               '"arguments":{"owner":"o","repo":"r","labels":%s}}}' % items)
    assert 3.9 * 2**20 < len(message) < 4 * 2**20
    assert server.call("ping", session=session)["result"] == {}
    idle = server.rss_kib()
    assert peak_kib(server) - idle < 8 * 1024  # no earlier test pushed the peak up
    status, _, body = server.post(message, session)
    assert status == 200 and sse_messages(body)[0]["error"]["code"] == -32603
    one = peak_kib(server) - idle
    assert one < 10 * len(message) // 1024, one
    calls = [threading.Thread(target=server.post, args=(message, session)) for _ in range(8)]
    for t in calls:
        t.start()
    for t in calls:
        t.join()
    time.sleep(0.5)
    # Back near idle once the calls are over, also after several at once.
    assert server.rss_kib() - idle < 16 * 1024, (idle, server.rss_kib())


def test_an_answer_its_client_does_not_read_is_held_once(tmp_path):
    text = "y" * (4 * 1024 * 1024)
    with FakeForgejo() as forgejo, HttpServer(tmp_path, forgejo_host=forgejo.url) as server:
        assert server.started, server.stderr()
        server.skip_if_sanitized()
        forgejo.route("GET", "/api/v1/repos/o/r/raw/f", body=text.encode())
        session, _ = server.initialize()
        idle = server.rss_kib()
        message = json.dumps({"jsonrpc": "2.0", "id": 4, "method": "tools/call",
                              "params": {"name": "get_raw_file", "arguments": {"owner": "o", "repo": "r", "filepath": "f"}}})
        head = "".join(f"{k}: {v}\r\n" for k, v in server.mcp_headers(session).items())
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", server.port))
            s.sendall(f"POST /mcp HTTP/1.1\r\n{head}Content-Length: {len(message)}\r\n\r\n{message}".encode())
            time.sleep(3)  # the call is done and its answer waits on a client that does not read
            held = server.rss_kib() - idle
        assert held < 10 * 1024, held


def test_http_1_0_stream_ends_with_the_connection(server):
    session, _ = server.initialize()
    head = "".join(f"{k}: {v}\r\n" for k, v in server.mcp_headers(session).items())
    body = b'{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"no_such_tool"}}'
    raw = f"POST /mcp HTTP/1.0\r\n{head}Content-Length: {len(body)}\r\n\r\n".encode() + body
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(raw)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.0 200") and b"chunked" not in head.lower()
    assert sse_messages(rest)[0]["id"] == 3


def test_a_tool_call_answered_later_still_comes_as_one_complete_body(tmp_path):
    def slow_repo(_request):
        time.sleep(0.3)
        return 200, {}, {"id": 1, "name": "r", "full_name": "o/r"}

    with FakeForgejo() as forgejo, HttpServer(tmp_path, forgejo_host=forgejo.url) as server:
        forgejo.route("GET", "/api/v1/repos/o/r", answer=slow_repo)
        session, _ = server.initialize()
        status, headers, body = server.post({"jsonrpc": "2.0", "id": 9, "method": "tools/call", "params": {
            "name": "get_repo", "arguments": {"owner": "o", "repo": "r"}}}, session)
    assert status == 200
    assert "transfer-encoding" not in headers and int(headers["content-length"]) == len(body)
    events = sse_events(body)
    assert events[0]["retry"] == "3000" and len(events) == 2
    assert json.loads(json.loads(events[1]["data"])["result"]["content"][0]["text"])["full_name"] == "o/r"
