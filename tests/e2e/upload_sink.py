"""A Forgejo stand-in for large uploads: reads each request body as it arrives and keeps only its length, its
first and last bytes and its SHA-256, so a body of any size costs it no memory. Every request is answered
201 with `answer` (a JSON value).

    with UploadSink({"id": 1}) as sink:
        ...  # point the server at sink.url
        [seen] = sink.requests
        assert seen.length == expected_length
"""
import hashlib
import json
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler

from fake_forgejo import FakeForgejo

KEEP = 4096     # bytes kept of each end of a body
PIECE = 1 << 20


@dataclass
class Seen:
    method: str
    target: str
    headers: dict    # lower-case name: value
    length: int = 0
    head: bytes = b""
    tail: bytes = b""
    sha256: str = ""


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _pieces(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return
                while size > 0:
                    piece = self.rfile.read(min(size, PIECE))
                    if not piece:
                        return
                    size -= len(piece)
                    yield piece
                self.rfile.readline()
        left = int(self.headers.get("Content-Length") or 0)
        while left > 0:
            piece = self.rfile.read(min(left, PIECE))
            if not piece:
                return
            left -= len(piece)
            yield piece

    def do_POST(self):
        seen = Seen(self.command, self.path, {k.lower(): v for k, v in self.headers.items()})
        digest = hashlib.sha256()
        for piece in self._pieces():
            digest.update(piece)
            if len(seen.head) < KEEP:
                seen.head += piece[:KEEP - len(seen.head)]
            seen.tail = (seen.tail + piece)[-KEEP:]
            seen.length += len(piece)
        seen.sha256 = digest.hexdigest()
        self.server.fake._record(seen)
        data = json.dumps(self.server.fake.answer).encode()
        self.send_response(201)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class UploadSink(FakeForgejo):
    """The fake's server, address and record of requests (each a Seen), with bodies that are never kept."""

    def __init__(self, answer):
        super().__init__(_Handler)
        self.answer = answer


def framed_digest(head, size, tail):
    """SHA-256 of `head`, `size` zero bytes and `tail`: what a sparse file of that size arrives as."""
    digest = hashlib.sha256(head)
    zeros = bytes(PIECE)
    left = size
    while left > 0:
        digest.update(zeros[:min(left, PIECE)])
        left -= min(left, PIECE)
    digest.update(tail)
    return digest.hexdigest()
