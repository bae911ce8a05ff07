"""Forgejo builds a release archive before it sends a byte of it: the three downloads wait for the answer's head
longer than the silence limit that holds for every other request."""
import json
import threading
import time

from fake_forgejo import FakeForgejo
from harness import tool_text, write_keys
from http_harness import HttpServer
from tool_calls import TOKEN, host_key

SILENCE_LIMIT = 30
LATE = SILENCE_LIMIT + 5
OR = {"owner": "o", "repo": "r"}


def late(body):
    return lambda req: (time.sleep(LATE), (200, {}, body))[1]


def test_downloads_wait_past_the_silence_limit_for_the_answers_head(tmp_path):
    with FakeForgejo() as fake:
        fake.route("GET", "/api/v1/repos/o/r/archive/v1.zip", answer=late(b"archive"))
        fake.route("GET", "/api/v1/repos/o/r/releases/1/assets/2", body={"id": 2, "name": "a.bin", "uuid": "u"})
        fake.route("GET", "/attachments/u", answer=late(b"release attachment"))
        fake.route("GET", "/api/v1/repos/o/r/issues/3/assets",
                   body=[{"id": 4, "name": "f.txt", "browser_download_url": f"{fake.url}/attachments/f"}])
        fake.route("GET", "/attachments/f", answer=late(b"issue attachment"))
        write_keys(tmp_path, {"hosts": {host_key(fake): {"type": "Application", "name": "e2e", "token": TOKEN}}})
        calls = [
            ("get_release_archive", {**OR, "archive": "v1.zip", "dest_path": str(tmp_path / "archive")}),
            ("download_release_attachment", {**OR, "release_id": 1, "asset_id": 2,
                                             "dest_path": str(tmp_path / "release")}),
            ("download_issue_attachment", {**OR, "index": 3, "asset_id": 4, "dest_path": str(tmp_path / "issue")}),
        ]
        with HttpServer(tmp_path, forgejo_host=fake.url) as server:
            assert server.started, server.stderr()
            session, _ = server.initialize()
            answers = {}

            def one(rid, name, args):
                conn = server.connect(timeout=LATE + 30)
                answers[name] = server.call("tools/call", {"name": name, "arguments": args}, session, rid=rid,
                                            conn=conn)
                conn.close()

            threads = [threading.Thread(target=one, args=(i + 1, name, args)) for i, (name, args) in enumerate(calls)]
            started = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join(LATE + 40)
            took = time.monotonic() - started
    assert took >= LATE
    for name, args in calls:
        out = json.loads(tool_text(answers[name]))
        assert out["path"] == args["dest_path"]
    assert (tmp_path / "archive").read_bytes() == b"archive"
    assert (tmp_path / "release").read_bytes() == b"release attachment"
    assert (tmp_path / "issue").read_bytes() == b"issue attachment"
