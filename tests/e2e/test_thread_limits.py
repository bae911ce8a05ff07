"""Threads the system will not give, as under a service manager's limit on tasks (a cgroup's pids.max): with too few
for the event loops the process ends at start with an error report and status 1, on either transport; with none
for a tool call, the call answers with the system's error, the log says so once, and calls run again once threads
can be had."""
import contextlib
import itertools
import json
import os
import subprocess
import time

import pytest

from fake_forgejo import FakeForgejo
from harness import BIN, isolated_env, tool_text
from http_harness import HttpServer

NO_THREAD = "Resource temporarily unavailable (os error 11)"
_names = itertools.count()


@contextlib.contextmanager
def pids_group():
    """A pids cgroup of this test's own (v1, or v2 with the controller on), as a path; skips where none can be made."""
    name = f"tarnwick-test-{os.getpid()}-{next(_names)}"
    for root in ("/sys/fs/cgroup/pids", "/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
        path = os.path.join(root, name)
        try:
            os.mkdir(path)
        except OSError:
            continue
        if os.path.exists(os.path.join(path, "pids.max")):
            break
        os.rmdir(path)
    else:
        pytest.skip("no pids cgroup can be made here: it takes root and a cgroup file system with the pids controller")
    try:
        yield path
    finally:
        for _ in range(50):  # the last task leaves the group a moment after its process is reaped
            try:
                os.rmdir(path)
                break
            except OSError:
                time.sleep(0.1)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


@pytest.mark.parametrize("transport,tasks", [("http", 1), ("http", 2), ("http", 4), ("stdio", 1)])
def test_too_few_threads_to_start_end_with_an_error_report_and_status_1(tmp_path, transport, tasks):
    if transport == "http" and (os.cpu_count() or 1) <= tasks:
        pytest.skip(f"{os.cpu_count()} processors: the event loops fit in {tasks} tasks")
    extra = {"MCP_TRANSPORT": "http", "MCP_HTTP_TOKEN": "t", "MCP_HTTP_ADDR": "127.0.0.1:0"} if transport == "http" else {}
    with pids_group() as group:
        write(os.path.join(group, "pids.max"), str(tasks))
        p = subprocess.run([BIN, "serve"], env=isolated_env(tmp_path, extra), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=20,
                           preexec_fn=lambda: write(os.path.join(group, "cgroup.procs"), str(os.getpid())))
    err = p.stderr.decode("utf-8", "replace")
    assert p.returncode == 1, err
    assert "\nError: " in "\n" + err and "Resource temporarily unavailable" in err, err
    assert "terminate called" not in err, err
    if transport == "http":
        assert "Error: cannot start a thread for every event loop" in err, err
        assert "starting tarnwick on http" not in err, err


def test_a_call_that_gets_no_thread_answers_the_system_error_said_once_and_calls_run_again_after(tmp_path):
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1, "name": "r"})
        with pids_group() as group, HttpServer(tmp_path, forgejo_host=forgejo.url) as server:
            assert server.started, server.stderr()
            session, _ = server.initialize()
            write(os.path.join(group, "cgroup.procs"), str(server.proc.pid))
            with open(os.path.join(group, "pids.current")) as f:
                write(os.path.join(group, "pids.max"), f.read().strip())  # not one thread more
            arguments = {"name": "get_repo", "arguments": {"owner": "o", "repo": "r"}}
            refused = [server.call("tools/call", arguments, session=session, rid=rid) for rid in (2, 3)]
            write(os.path.join(group, "pids.max"), "max")
            served = server.call("tools/call", arguments, session=session, rid=4)
            log = server.stderr()
    assert [r.get("error") for r in refused] == [{"code": -32603, "message": NO_THREAD}] * 2
    assert json.loads(tool_text(served))["name"] == "r"
    assert log.count("a tool call got no thread to run on") == 1, log
    assert len(forgejo.requests) == 1
