"""Threads the system will not give, as under a service manager's limit on tasks (a cgroup's pids.max): with too few
for the event loops, or for the watcher of standard input, the process ends at start with an error report that names
the thread it could not start and status 1; with none for a tool call, on either transport, the call answers with
the system's error, the log says so once, the session reads on, and calls run again once threads can be had."""
import contextlib
import itertools
import json
import os
import subprocess
import time

import pytest

from call_clients import call_message, open_session
from fake_forgejo import FakeForgejo
from harness import BIN, isolated_env, tool_text
from machine import figures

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
    if transport == "http" and (loops := figures().event_loops) <= tasks:
        pytest.skip(f"{loops} event loops fit in {tasks} tasks")
    extra = {"MCP_TRANSPORT": "http", "MCP_HTTP_TOKEN": "t", "MCP_HTTP_ADDR": "127.0.0.1:0"} if transport == "http" else {}
    with pids_group() as group:
        write(os.path.join(group, "pids.max"), str(tasks))
        p = subprocess.run([BIN, "serve"], env=isolated_env(tmp_path, extra), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=20,
                           preexec_fn=lambda: write(os.path.join(group, "cgroup.procs"), str(os.getpid())))
    err = p.stderr.decode("utf-8", "replace")
    assert p.returncode == 1, err
    thread = "for every event loop" if transport == "http" else "to watch standard input"
    assert f"\nError: cannot start a thread {thread}\n" in "\n" + err, err
    assert f"Caused by:\n    {NO_THREAD}\n" in err, err
    assert "terminate called" not in err, err
    if transport == "http":
        assert "starting tarnwick on http" not in err, err


@pytest.mark.parametrize("transport", ["http", "stdio"])
def test_a_call_that_gets_no_thread_answers_the_system_error_said_once_and_calls_run_again_after(
        tmp_path, transport):
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1, "name": "r"})
        with pids_group() as group:
            session = open_session(transport, tmp_path, forgejo)
            server = session.client if transport == "stdio" else session.server
            try:
                write(os.path.join(group, "cgroup.procs"), str(server.proc.pid))
                with open(os.path.join(group, "pids.current")) as f:
                    write(os.path.join(group, "pids.max"), f.read().strip())  # not one thread more

                def call(rid):
                    session.start(call_message(rid, "get_repo", {"owner": "o", "repo": "r"}))
                    return session.answer(rid)

                refused = [call(2), call(3)]
                pinged = session.ping(4)
                write(os.path.join(group, "pids.max"), "max")
                served = [call(5), call(6)]
                log = server.stderr()
            finally:
                session.close()
    assert [r.get("error") for r in refused] == [{"code": -32603, "message": NO_THREAD}] * 2
    assert pinged["result"] == {}
    assert [json.loads(tool_text(r))["name"] for r in served] == ["r", "r"]
    assert log.count("a tool call got no thread to run on") == 1, log
    assert len(forgejo.requests) == 2
