"""Every call is served within the descriptors the process has: connections, tool calls and the handle sets kept
idle come out of one budget, so with a small descriptor limit calls wait their turn instead of failing with
"Too many open files", and each is answered once the route answers."""
import json
import threading
import time

import pytest

from call_clients import Http, call_message
from fake_forgejo import FakeForgejo
from harness import StdioClient, isolated_env, tool_text
from http_harness import HttpServer

SLOW = {"owner": "o", "repo": "slow"}


@pytest.mark.parametrize("limit,heavy,single", [(1024, 16, 220), (256, 8, 40)])
def test_stalled_calls_past_the_descriptors_wait_and_are_all_answered(tmp_path, limit, heavy, single):
    """Two sessions with `heavy` stalled calls each and `single` sessions with one each, every call on a
    connection of its own, far below the connection cap: the calls that have no descriptors left wait, and all
    are answered once the route answers."""
    release, lock, asked = threading.Event(), threading.Lock(), []

    def stalled(req):
        with lock:
            asked.append(req)
        release.wait(120)
        return 200, {}, {"id": 1, "name": "slow"}

    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/slow", answer=stalled)
        with HttpServer(tmp_path, forgejo_host=forgejo.url, nofile=limit) as server:
            assert server.started, server.stderr()
            sessions = [Http(tmp_path, forgejo, server=server) for _ in range(2 + single)]
            calls = []
            for n, session in enumerate(sessions):
                for rid in range(1, (heavy if n < 2 else 1) + 1):
                    session.start(call_message(rid, "get_repo", SLOW))
                    calls.append((session, rid))
            # The calls that can run have reached Forgejo; the others wait for descriptors.
            deadline, seen = time.monotonic() + 30, -1
            while time.monotonic() < deadline and seen != len(asked):
                seen = len(asked)
                time.sleep(1)
            running = len(asked)
            release.set()
            answers = [session.answer(rid, timeout=120) for session, rid in calls]
            log = server.stderr()
    print(f"limit {limit}: {running} of {len(calls)} calls ran at once before the route answered")
    assert all(a is not None and json.loads(tool_text(a))["name"] == "slow" for a in answers)
    assert "Too many open files" not in log, log
    assert "error sending request" not in log, log


@pytest.mark.parametrize("limit", [24, 32, 36])
def test_stdio_at_a_small_descriptor_limit_answers_every_call(tmp_path, limit):
    """With room for one call only, the reading that moves to the pool holds none of it: calls sent at once wait
    their turn and are all answered, and so is every call sent after an answer."""
    def quick_enough_to_overlap(req):
        time.sleep(0.05)
        return 200, {}, {"id": 1, "name": "r"}

    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", answer=quick_enough_to_overlap)
        env = isolated_env(tmp_path, forgejo_host=forgejo.url)
        with StdioClient(env, prefix=("prlimit", f"--nofile={limit}")) as c:
            names = []
            for rounds in ("at once", "one at a time", "at once"):
                ids = range(len(names) + 1, len(names) + 6)
                if rounds == "at once":
                    c.send_line("\n".join(json.dumps(call_message(rid, "get_repo", {"owner": "o", "repo": "r"}))
                                          for rid in ids))
                    answers = [c.read(timeout=15) for _ in ids]
                else:
                    answers = [c.call_tool("get_repo", {"owner": "o", "repo": "r"}, timeout=15) for _ in ids]
                names += [json.loads(tool_text(a))["name"] for a in answers]
            status, err = c.close()
    assert names == ["r"] * 15
    assert status == 0, err
