"""A large issue attachment downloads with flat memory: the body goes to the file as it arrives."""
import json
import os
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from fake_forgejo import FakeForgejo
from harness import tool_text
from tool_calls import serve

SIZE = 200 * 1024 * 1024
CHUNK = bytes(range(256)) * 4096   # 1 MiB
LIMIT_KIB = 50 * 1024


class _Streaming(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(SIZE))
        self.end_headers()
        for _ in range(SIZE // len(CHUNK)):
            self.wfile.write(CHUNK)


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def sanitized(pid):
    with open(f"/proc/{pid}/maps") as f:
        return "libasan" in f.read()


def test_two_hundred_megabytes_with_resident_memory_under_fifty(tmp_path):
    source = ThreadingHTTPServer(("127.0.0.1", 0), _Streaming)
    source.daemon_threads = True
    threading.Thread(target=source.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{source.server_address[1]}/attachments/big"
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
