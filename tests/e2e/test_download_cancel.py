"""A download stops at its next wait once cancelled, wherever it waits: in a transfer whose bytes keep coming, or in
a write to a target that takes no bytes (a pipe whose reader never reads). End of input then ends the process once
the calls that can still end have ended: a target that takes nothing fails its call after the silence limit."""
import contextlib
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from fake_forgejo import FakeForgejo
from machine import SLACK
from tool_calls import error_of, serve

SILENCE_LIMIT = 30
MIB = 1 << 20
CHUNK = bytes(range(256)) * 4096  # 1 MiB


class Source:
    """An attachment host that sends `size` bytes as fast as they are taken, and tells how many went out and when
    it could send no more."""

    def __init__(self, size):
        counts = self
        self.sent = 0
        self.flowing = threading.Event()
        self.ended = threading.Event()

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(size))
                self.end_headers()
                try:
                    while counts.sent < size:
                        self.wfile.write(CHUNK)
                        counts.sent += len(CHUNK)
                        counts.flowing.set()
                except OSError:
                    pass  # the client closed the connection
                finally:
                    counts.ended.set()

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}/attachments/big"

    def close(self):
        self._server.shutdown()
        self._server.server_close()


@contextlib.contextmanager
def downloading(tmp_path, size, dest):
    """A stdio session whose call 5 downloads an attachment of `size` bytes to `dest`; entered once bytes flow."""
    source = Source(size)
    try:
        with FakeForgejo() as fake:
            fake.route("GET", "/api/v1/repos/o/r/issues/1/assets",
                       body=[{"id": 2, "name": "big.bin", "browser_download_url": source.url}])
            with serve(tmp_path, fake) as client:
                client.send({"jsonrpc": "2.0", "id": 5, "method": "tools/call", "params": {
                    "name": "download_issue_attachment",
                    "arguments": {"owner": "o", "repo": "r", "index": 1, "asset_id": 2, "dest_path": str(dest)}}})
                assert source.flowing.wait(20)
                yield client, source
    finally:
        source.close()


def end_input(client):
    """Closes the server's input; gives the seconds until the process ended (None: still running after a minute)."""
    started = time.monotonic()
    client.proc.stdin.close()
    try:
        client.proc.wait(timeout=SILENCE_LIMIT + 30)
    except Exception:
        return None
    return time.monotonic() - started


def test_a_cancelled_download_stops_the_transfer_while_its_bytes_keep_coming(tmp_path):
    dest = tmp_path / "out" / "big.bin"
    with downloading(tmp_path, 1 << 30, dest) as (client, source):
        time.sleep(0.3)
        at_cancel, cancelled = source.sent, time.monotonic()
        client.notify("notifications/cancelled", {"requestId": 5})
        assert source.ended.wait(30)
        stopped_after, more = time.monotonic() - cancelled, source.sent - at_cancel
        assert client.request("ping") == {"jsonrpc": "2.0", "id": 2, "result": {}}
        assert end_input(client) is not None
        assert client.proc.returncode == 0
    print(f"after the cancellation the source sent {more / MIB:.0f} MiB more, for {stopped_after:.2f} s")
    assert more < 16 * MIB, f"{more / MIB:.0f} MiB sent after the cancellation"
    assert stopped_after < SLACK
    assert list(dest.parent.iterdir()) == []  # the part file went with the call


@pytest.mark.parametrize("cancelled", [True, False], ids=["cancelled", "left_to_its_limit"])
def test_a_download_into_a_pipe_nobody_reads_ends_and_so_does_the_process_at_end_of_input(tmp_path, cancelled):
    """The pipe's reader opened it and never reads: the write waits beside the call's cancellation, and for no longer
    than the silence limit, so end of input ends the process at once after a cancellation, and within the limit
    without one, with the call's error."""
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
    try:
        with downloading(tmp_path, 64 * MIB, pipe) as (client, _):
            time.sleep(1)  # the pipe and the sockets between are full: the write waits
            if cancelled:
                client.notify("notifications/cancelled", {"requestId": 5})
                assert client.request("ping") == {"jsonrpc": "2.0", "id": 2, "result": {}}
            took = end_input(client)
            status = client.proc.returncode
            answers = []
            while took is not None:
                try:
                    answers.append(client.read(timeout=5))
                except EOFError:
                    break
    finally:
        os.close(reader)
    assert took is not None, "the process still ran after end of input"
    print(f"end of input ended the process in {took:.2f} s")
    assert status == 0
    if cancelled:
        assert took < SLACK, "the cancelled call still waited to write"
        assert answers == []
    else:
        assert took < SILENCE_LIMIT + SLACK
        assert [error_of(a) for a in answers] == [(-32603, f"the download target took no bytes for {SILENCE_LIMIT} seconds")]
