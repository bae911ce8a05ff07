#!/usr/bin/env python3
"""Peak resident memory of uploads: `create_release_attachment` of a 1 GiB file over stdio (a sparse file, so
the disk is not the figure), and `add_issue_attachment` of 75 MiB sent as base64 `content` over HTTP, beside the
argument's size. Each is a fresh `serve` against a Forgejo stand-in that keeps nothing of the bodies.
Usage: bench/upload_bench.py [path to tarnwick]
"""
import base64
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("TARNWICK_BIN", sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "src", "tarnwick"))

import harness  # noqa: E402
from http_harness import HttpServer  # noqa: E402
from upload_sink import UploadSink  # noqa: E402

FILE_GIB = 1
BASE64_MIB = 75
ATTACHMENT = {"id": 1, "name": "upload.bin", "uuid": "u-1"}


def file_upload_peak():
    """Peak resident memory (KiB) of a stdio serve that uploads a FILE_GIB GiB file by `file_path`."""
    with tempfile.TemporaryDirectory() as home, UploadSink(ATTACHMENT) as sink:
        local = os.path.join(home, "upload.bin")
        with open(local, "wb") as f:
            f.truncate(FILE_GIB << 30)
        env = harness.isolated_env(home, forgejo_host=sink.url)
        with harness.StdioClient(env, args=("serve", "--allow-edit")) as client:
            answer = client.call_tool("create_release_attachment",
                                      {"owner": "o", "repo": "r", "id": 1, "file_path": local}, timeout=600)
            peak = harness.peak_kib(client.proc.pid)
            client.close()
        assert "result" in answer, answer
        assert sink.requests[0].length > FILE_GIB << 30
    return peak


def base64_upload_peak():
    """Peak resident memory (KiB) of an HTTP serve that uploads BASE64_MIB MiB as `content`, and the argument's
    size (bytes of base64 text)."""
    content = base64.b64encode(os.urandom(BASE64_MIB << 20)).decode()
    with tempfile.TemporaryDirectory() as home, UploadSink(ATTACHMENT) as sink:
        with HttpServer(home, extra_env={"MCP_ALLOW_EDIT": "1"},
                        forgejo_host=sink.url) as server:
            session, _ = server.initialize()
            conn = server.connect(timeout=600)
            answer = server.call("tools/call", {"name": "add_issue_attachment", "arguments": {
                "owner": "o", "repo": "r", "index": 1, "content": content, "filename": "upload.bin"}}, session,
                conn=conn)
            conn.close()
            peak = harness.peak_kib(server.proc.pid)
        assert "result" in answer, str(answer)[:300]
        assert sink.requests[0].length > BASE64_MIB << 20
    return peak, len(content)


def measure():
    """{"file_peak": KiB, "base64_peak": KiB, "base64_argument": bytes}"""
    file_peak = file_upload_peak()
    base64_peak, argument = base64_upload_peak()
    return {"file_peak": file_peak, "base64_peak": base64_peak, "base64_argument": argument}


def main():
    m = measure()
    print(f"create_release_attachment {FILE_GIB} GiB file_path     peak resident {m['file_peak'] / 1024:7.1f} MiB"
          f"   (goal: under 50 MiB)")
    print(f"add_issue_attachment {BASE64_MIB} MiB base64 over HTTP  peak resident {m['base64_peak'] / 1024:7.1f} MiB"
          f"   argument {m['base64_argument'] / 2**20:6.1f} MiB   ratio {m['base64_peak'] * 1024 / m['base64_argument']:4.2f}"
          f"   (goal: at most 2)")


if __name__ == "__main__":
    main()
