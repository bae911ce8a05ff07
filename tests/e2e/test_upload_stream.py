"""Uploads go to Forgejo from disk while they are sent: a device, pipe or socket is refused before it is read,
a file arrives whole with its length announced, and a large one costs no memory of its size. A file the kernel
makes up as it is read arrives with what a read of it gives, whatever size the system reports."""
import os
import socket
import time

import pytest

from harness import peak_kib, sanitized, tool_text
from machine import SLACK
from test_release_tools import multipart_part
from tool_calls import client, error_of, forgejo, serve  # noqa: F401
from upload_sink import UploadSink, framed_digest

OR = {"owner": "o", "repo": "r"}
ATTACHMENT = {"id": 5, "name": "f", "uuid": "u-5"}
# Each upload tool with its arguments beside `file_path`, and the path it posts to.
TOOLS = [
    ("add_issue_attachment", {**OR, "index": 2}, "/api/v1/repos/o/r/issues/2/assets"),
    ("create_release_attachment", {**OR, "id": 7}, "/api/v1/repos/o/r/releases/7/assets"),
]
LARGE = 256 * 1024 * 1024
LIMIT_KIB = 64 * 1024


@pytest.mark.parametrize("tool,args,path", TOOLS)
def test_a_device_pipe_or_socket_is_refused_at_once_and_nothing_is_sent(forgejo, client, tmp_path, tool, args,  # noqa: F811
                                                                        path):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)  # nobody writes it: reading would wait for ever
    listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listening.bind(str(tmp_path / "socket"))
    forgejo.route("POST", path, status=201, body=ATTACHMENT)
    try:
        for local in (fifo, "/dev/zero", str(tmp_path / "socket"), "/dev/null"):
            forgejo.clear()
            started = time.monotonic()
            response = client.call_tool(tool, {**args, "file_path": local}, timeout=15)
            assert error_of(response) == (-32600, f"cannot read {local}: not a regular file"), local
            assert time.monotonic() - started < SLACK, local
            assert forgejo.requests == [], local
    finally:
        listening.close()


@pytest.mark.parametrize("tool,args,path", TOOLS)
def test_a_file_arrives_whole_with_its_length_announced(forgejo, client, tmp_path, tool, args, path):  # noqa: F811
    content = os.urandom(3 * 1024 * 1024 + 17)
    local = tmp_path / "report.bin"
    local.write_bytes(content)
    forgejo.route("POST", path, status=201, body=ATTACHMENT)
    forgejo.clear()
    response = client.call_tool(tool, {**args, "file_path": str(local)}, timeout=60)
    assert tool_text(response)
    [req] = forgejo.requests
    assert (req.method, req.path, req.query) == ("POST", path, "name=report.bin")
    assert req.header("Transfer-Encoding") is None
    assert req.header("Content-Length") == str(len(req.body))
    assert multipart_part(req) == content


def kernel_file(path):
    """What a read of a file the kernel makes up gives now, or a skip where this kernel lacks it."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        pytest.skip(f"{path}: {e}")


@pytest.mark.parametrize("tool,args,path", TOOLS)
def test_a_file_of_unreported_size_arrives_with_what_it_holds(forgejo, client, tool, args, path):  # noqa: F811
    forgejo.route("POST", path, status=201, body=ATTACHMENT)
    # proc reports a size of 0, sys one of a page, whatever they hold
    for local in ("/proc/version", "/sys/devices/system/cpu/online", "/proc/self/status", "/proc/cpuinfo"):
        expected = kernel_file(local)
        assert os.stat(local).st_size != len(expected), local
        forgejo.clear()
        response = client.call_tool(tool, {**args, "file_path": local}, timeout=60)
        assert tool_text(response), local
        [req] = forgejo.requests
        assert req.header("Content-Length") == str(len(req.body)), local
        sent = multipart_part(req)
        if local.startswith("/proc/self/"):  # the server's own, read by the server
            assert sent.startswith(b"Name:\ttarnwick\n") and sent.endswith(b"\n") and len(sent) > 500, sent[:80]
        elif local == "/proc/cpuinfo":  # its clock lines move between two reads
            assert sent.count(b"\nprocessor\t") == expected.count(b"\nprocessor\t") and len(sent) > 500, local
        else:
            assert sent == expected, local


@pytest.mark.parametrize("tool,args,path", TOOLS)
def test_a_file_of_unreported_size_giving_too_much_is_refused(forgejo, client, tool, args, path):  # noqa: F811
    forgejo.route("POST", path, status=201, body=ATTACHMENT)
    forgejo.clear()
    response = client.call_tool(tool, {**args, "file_path": "/proc/self/pagemap"}, timeout=60)
    assert error_of(response) == (-32600, "cannot read /proc/self/pagemap: the file gives more than 128 MiB "
                                          "(134217728 bytes), the most read of a file whose size the system does "
                                          "not report")
    assert forgejo.requests == []


def test_a_large_file_is_sent_from_disk_without_being_held(tmp_path):
    local = tmp_path / "big.iso"
    with open(local, "wb") as f:
        f.truncate(LARGE)  # sparse: nothing of it is written to disk
    with UploadSink(ATTACHMENT) as sink:
        with serve(tmp_path, sink) as c:
            response = c.call_tool("create_release_attachment", {**OR, "id": 7, "file_path": str(local)}, timeout=300)
            peak = peak_kib(c.proc.pid)
            under_asan = sanitized(c.proc.pid)
            c.close()
    assert tool_text(response)
    [seen] = sink.requests
    assert seen.target == "/api/v1/repos/o/r/releases/7/assets?name=big.iso"
    assert "transfer-encoding" not in seen.headers
    assert int(seen.headers["content-length"]) == seen.length
    boundary = seen.headers["content-type"].split("boundary=", 1)[1].encode()
    head = b"--" + boundary + b'\r\nContent-Disposition: form-data; name="attachment"; filename="file"\r\n\r\n'
    tail = b"\r\n--" + boundary + b"--\r\n"
    assert seen.length == len(head) + LARGE + len(tail)
    assert seen.sha256 == framed_digest(head, LARGE, tail)
    if not under_asan:
        assert peak < LIMIT_KIB, f"peak resident memory {peak} KiB"
