"""What one connection sends, with the token, ends at most that connection: a trailer too large for the parser's
table, and a seeded set of mangled request heads and chunked bodies, leave the server answering on a connection
and a session that were there before and on new ones."""
import random
import re
import socket

import pytest

from http_harness import TOKEN, read_to_close, sse_messages

PING = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'


@pytest.fixture(scope="module")
def before(server):
    """A keep-alive connection and a session, both made before anything hostile was sent."""
    conn = server.connect(timeout=10)
    session, _ = server.initialize(conn=conn)
    yield conn, session
    conn.close()


def head(server, session=None, extra=(), token=TOKEN, target="/mcp", method="POST", version="HTTP/1.1"):
    lines = [f"{method} {target} {version}", f"Host: 127.0.0.1:{server.port}", f"Authorization: Bearer {token}",
             "Accept: application/json, text/event-stream", "Content-Type: application/json"]
    if session:
        lines.append(f"Mcp-Session-Id: {session}")
    return ("\r\n".join([*lines, *extra]) + "\r\n\r\n").encode("latin-1")


def exchange(server, data, timeout=3):
    """Sends `data` and ends our side: what the server answered, and whether it closed within `timeout`."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=timeout) as s:
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server closed first
        return read_to_close(s, timeout)


def statuses(data):
    return [int(code) for code in re.findall(rb"HTTP/1\.[01] (\d{3}) ", data)]


def still_serving(server, before):
    conn, session = before
    assert server.proc.poll() is None, server.stderr()
    assert server.call("ping", session=session, conn=conn)["result"] == {}
    fresh, _ = server.initialize()
    assert server.call("ping", session=fresh)["result"] == {}


def chunked(body):
    return b"%x\r\n" % len(body) + body + b"\r\n0\r\n"


@pytest.mark.parametrize("trailer", [b"X-T: " + b"a" * 70_000, b"X" * 70_000 + b": a"], ids=["value", "name"])
def test_a_trailer_too_large_for_the_parser_ends_only_its_connection(server, before, trailer):
    session = before[1]
    data = head(server, session, ["Transfer-Encoding: chunked"]) + chunked(PING) + trailer + b"\r\n\r\n"
    got, closed = exchange(server, data)
    assert closed and statuses(got) == [400], got
    assert b"\r\nConnection: close\r\n" in got
    still_serving(server, before)


def test_a_trailer_within_the_limits_is_taken(server, before):
    data = head(server, before[1], ["Transfer-Encoding: chunked"]) + chunked(PING) + b"X-T: " + b"a" * 1000 + b"\r\n\r\n"
    got, closed = exchange(server, data)
    assert statuses(got) == [200], got
    assert sse_messages(got.partition(b"\r\n\r\n")[2])[0]["result"] == {}


def text(rng, sizes=(0, 1, 7, 300, 4000, 65_000, 70_000), alphabet=b"aZ09-_ :;,\t\"\\/\x00\x7f\xff\r\n"):
    n = rng.choice(sizes)
    if rng.random() < 0.5:
        return bytes([rng.choice(alphabet)]) * n
    return bytes(rng.choice(alphabet) for _ in range(min(n, 300))) * max(1, n // 300)


def pick(rng, good, *bad):
    """Mostly the well-formed choice, so that what follows it is reached too."""
    return good if rng.random() < 0.75 else rng.choice(bad)


def fuzzed_body(rng):
    """A chunked body, mostly well framed, with mangled sizes, extensions and trailers mixed in."""
    out = b""
    for _ in range(rng.randrange(0, 4)):
        piece = pick(rng, PING, b"{", text(rng, (0, 10, 5000)))
        size = pick(rng, b"%x" % len(piece), b"%X" % len(piece), b"ffffffffffffffff", b"-1", b"zz", b"",
                    b"0" * 100 + b"1", b"%x" % (len(piece) + 3))
        ext = pick(rng, b"", b";a=b", b";" + text(rng, (10, 70_000)), b'; q="x\\"y"')
        out += size + ext + b"\r\n" + piece + pick(rng, b"\r\n", b"\n", b"", b"xx\r\n")
    out += pick(rng, b"0\r\n", b"0;e=1\r\n", b"00000\r\n", b"")
    for _ in range(rng.randrange(0, 3)):
        name = pick(rng, b"X-T", b"Content-Length", b"", b"X" * rng.choice([1, 65_000, 70_000]), text(rng, (1, 300)))
        out += name + b": " + text(rng) + b"\r\n"
    return out + pick(rng, b"\r\n", b"", b"\n", b"\r\n\r\n" + PING)


def fuzzed_request(rng, server, session):
    extra = [pick(rng, "Transfer-Encoding: chunked", "Transfer-Encoding: gzip, chunked",
                  "Transfer-Encoding: chunked\r\nContent-Length: 5", "Transfer-Encoding:  CHUNKED ",
                  "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked")]
    for _ in range(rng.randrange(0, 4)):
        name = rng.choice(["X-A", "Expect", "Content-Length", "Connection", "Mcp-Session-Id", "MCP-Protocol-Version",
                           "Host", "Accept", "X" * rng.choice([1, 300, 66_000]), "Bad Name", "\x00"])
        extra.append(name + ":" + text(rng).decode("latin-1"))
    data = head(server, pick(rng, session, None), extra,
                method=pick(rng, "POST", "GET", "DELETE", "PUT", "POST" * 50),
                target=pick(rng, "/mcp", "/mcp/x?y", "/", "*", "/%00"),
                version=pick(rng, "HTTP/1.1", "HTTP/1.0", "HTTP/1.9", "HTTP/2.0"))
    if rng.random() < 0.1:
        data = data.replace(b"\r\n", b"\n", rng.randrange(1, 4))
    return data + fuzzed_body(rng)


def test_fuzzed_heads_and_chunked_bodies_with_the_token_end_at_most_their_connection(server, before):
    rng = random.Random(20_29)
    session, _ = server.initialize()  # the fuzz may end this one: a DELETE is well formed too
    for case in range(400):
        data = fuzzed_request(rng, server, session)
        got, closed = exchange(server, data)
        assert server.proc.poll() is None, (case, data[:300], server.stderr())
        # Only a GET's standalone event stream stays open.
        assert closed or b"Content-Type: text/event-stream" in got, (case, data[:300], got[:300])
        for code in statuses(got):
            assert code in (200, 202, 400, 401, 404, 405, 406, 413, 415), (case, data[:300], got[:300])
    still_serving(server, before)
