"""Issue attachments stream to their file: flat memory for a large one, nothing left behind by a cut one."""
import json
import os
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from fake_forgejo import FakeForgejo
from harness import peak_kib, sanitized, tool_text
from tool_calls import error_of, serve

SIZE = 200 * 1024 * 1024
CHUNK = bytes(range(256)) * 4096   # 1 MiB
LIMIT_KIB = 50 * 1024


class _Streaming(BaseHTTPRequestHandler):
    """Announces SIZE bytes; sends them all, or only `cut_after` of them before closing the connection."""
    protocol_version = "HTTP/1.1"
    cut_after = None

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(SIZE))
        self.end_headers()
        chunks = SIZE // len(CHUNK) if self.cut_after is None else self.cut_after // len(CHUNK)
        for _ in range(chunks):
            self.wfile.write(CHUNK)
        if self.cut_after is not None:
            self.wfile.flush()
            self.close_connection = True


def source_server(cut_after=None):
    handler = type("Handler", (_Streaming,), {"cut_after": cut_after})
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}/attachments/big"


def test_two_hundred_megabytes_with_resident_memory_under_fifty(tmp_path):
    source, url = source_server()
    dest = tmp_path / "out" / "big.bin"
    try:
        with FakeForgejo() as fake:
            fake.route("GET", "/api/v1/repos/o/r/issues/1/assets",
                       body=[{"id": 2, "name": "big.bin", "browser_download_url": url}])
            with serve(tmp_path, fake) as c:
                out = json.loads(tool_text(c.call_tool("download_issue_attachment", {
                    "owner": "o", "repo": "r", "index": 1, "asset_id": 2, "dest_path": str(dest)}, timeout=120)))
                peak = peak_kib(c.proc.pid)
                under_asan = sanitized(c.proc.pid)
                c.close()
    finally:
        source.shutdown()
        source.server_close()
    assert out == {"bytes": SIZE, "filename": "big.bin", "path": str(dest)}
    assert os.path.getsize(dest) == SIZE
    with open(dest, "rb") as f:
        assert f.read(len(CHUNK)) == CHUNK
    assert [p.name for p in dest.parent.iterdir()] == ["big.bin"]   # no part file left beside it
    if not under_asan:
        assert peak < LIMIT_KIB, f"peak resident memory {peak} KiB"


def test_a_cut_transfer_leaves_the_old_file_and_no_part(tmp_path):
    source, url = source_server(cut_after=8 * len(CHUNK))
    dest = tmp_path / "out" / "big.bin"
    dest.parent.mkdir()
    dest.write_bytes(b"the previous download")
    try:
        with FakeForgejo() as fake:
            fake.route("GET", "/api/v1/repos/o/r/issues/1/assets",
                       body=[{"id": 2, "name": "big.bin", "browser_download_url": url}])
            with serve(tmp_path, fake) as c:
                code, message = error_of(c.call_tool("download_issue_attachment", {
                    "owner": "o", "repo": "r", "index": 1, "asset_id": 2, "dest_path": str(dest)}, timeout=60))
                c.close()
    finally:
        source.shutdown()
        source.server_close()
    assert (code, message) == (-32603, "could not read attachment body from Forgejo")
    assert [p.name for p in dest.parent.iterdir()] == ["big.bin"]
    assert dest.read_bytes() == b"the previous download"
