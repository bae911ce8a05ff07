"""The fake Forgejo itself: raw paths kept, answers replayed, several requests on one kept-alive connection."""
import http.client
import json

from fake_forgejo import forgejo  # noqa: F401  (pytest fixture)


def test_raw_path_routes_and_records_over_one_connection(forgejo):
    forgejo.route("GET", "/api/v1/repos/o/r/contents/a%2Fb", body={"kind": "encoded"})
    forgejo.route("GET", "/api/v1/repos/o/r/contents/a/b", body={"kind": "plain"})
    forgejo.route("GET", "/api/v1/x?page=2", status=201, body=b"raw", headers={"X-Total-Count": "7"})
    forgejo.route("POST", "/echo", answer=lambda req: (200, {}, {"got": req.json(), "auth": req.header("authorization")}))

    conn = http.client.HTTPConnection("127.0.0.1", forgejo.port, timeout=10)
    answers = []
    for method, target, body, headers in [
        ("GET", "/api/v1/repos/o/r/contents/a%2Fb", None, {}),
        ("GET", "/api/v1/repos/o/r/contents/a/b", None, {}),
        ("GET", "/api/v1/x?page=2", None, {}),
        ("GET", "/api/v1/x?page=3", None, {}),
        ("POST", "/echo", b'{"b":1,"a":null}', {"Authorization": "token t"}),
    ]:
        conn.request(method, target, body=body, headers=headers)
        resp = conn.getresponse()
        answers.append((resp.status, resp.getheader("X-Total-Count"), resp.read()))
    conn.close()

    assert answers == [
        (200, None, b'{"kind":"encoded"}'),
        (200, None, b'{"kind":"plain"}'),
        (201, "7", b"raw"),
        (404, None, b'{"message":"not found"}'),
        (200, None, json.dumps({"got": {"b": 1, "a": None}, "auth": "token t"}, separators=(",", ":")).encode()),
    ]
    seen = [(r.method, r.path, r.query, r.answered) for r in forgejo.requests]
    assert seen == [
        ("GET", "/api/v1/repos/o/r/contents/a%2Fb", "", 200),
        ("GET", "/api/v1/repos/o/r/contents/a/b", "", 200),
        ("GET", "/api/v1/x", "page=2", 201),
        ("GET", "/api/v1/x", "page=3", 404),
        ("POST", "/echo", "", 200),
    ]
    assert forgejo.requests[-1].compact_body() == '{"b":1,"a":null}'


def test_chunked_request_body_is_read_whole(forgejo):
    conn = http.client.HTTPConnection("127.0.0.1", forgejo.port, timeout=10)
    conn.request("PUT", "/up", body=iter([b"ab", b"cde"]), encode_chunked=True,
                 headers={"Transfer-Encoding": "chunked"})
    assert conn.getresponse().status == 404
    conn.close()
    assert forgejo.requests[0].body == b"abcde"
