"""Overlapping calls on Forgejo connections: every answer of an every-page listing is whole and is its own
call's, a burst of calls opens about one connection per pool thread and reuses it, a burst beyond the pool
leaves no more connections open than are kept, and calls made one after another share one connection."""
import json
import os
import threading
import time

from call_clients import BOUND
from fake_forgejo import FakeForgejo
from harness import descriptors_at_the_hard_limit, tool_text, write_keys
from http_harness import HttpServer, sse_messages
from machine import DEBUG, figures, figures_of
from tool_calls import TOKEN, host_key, serve

PAGES, PER_PAGE = 5, 2
POOL_THREADS = figures("stdio").threads  # the calls' and, over stdio, the reading's
SPARE = 4  # a connection that a thread's cache let go of and opened again
BEYOND = 48  # calls of a burst past the handle sets that are kept


def issue(repo, page, k):
    n = repo * 1000 + page * 10 + k
    return {"number": n, "title": f"issue {n} of r{repo}", "body": "x" * 200,
            "html_url": f"http://forge.test/o/r{repo}/issues/{n}"}


def expected(repo):
    return [issue(repo, page, k) for page in range(1, PAGES + 1) for k in range(PER_PAGE)]


def route_issues(forgejo):
    """Every repository r<N> has PAGES pages of issues that name it."""
    def answer(req):
        repo = int(req.path.split("/")[5][1:])
        page = int(dict(p.split("=", 1) for p in req.query.split("&") if "=" in p).get("page", "1"))
        items = [issue(repo, page, k) for k in range(PER_PAGE)] if page <= PAGES else []
        return 200, {"X-Total-Count": str(PAGES * PER_PAGE)}, items

    for repo in range(1000):
        forgejo.route("GET", f"/api/v1/repos/o/r{repo}/issues", answer=answer)


def listing(rid, repo):
    return {"jsonrpc": "2.0", "id": rid, "method": "tools/call",
            "params": {"name": "list_all_issues", "arguments": {"owner": "o", "repo": f"r{repo}", "state": "all"}}}


def check_answer(message, rid, repo):
    assert message["id"] == rid
    got = json.loads(tool_text(message))
    assert [(i["number"], i["title"], i["html_url"], i["body"]) for i in got] == [
        (i["number"], i["title"], i["html_url"], i["body"]) for i in expected(repo)]


def test_bursts_over_http_reuse_a_connection_per_thread_and_each_answer_is_its_own(tmp_path):
    calls, wave = 320, 64
    with FakeForgejo() as forgejo:
        route_issues(forgejo)
        write_keys(tmp_path, {"hosts": {host_key(forgejo): {"type": "Application", "name": "e2e", "token": TOKEN}}})
        with HttpServer(tmp_path, forgejo_host=forgejo.url) as server:
            assert server.started, server.stderr()
            sessions = [server.initialize()[0] for _ in range(4)]
            conn = server.connect(timeout=60)
            for n in range(20):
                check_answer(server.call("tools/call", listing(n, n)["params"], sessions[0], rid=n, conn=conn), n, n)
            conn.close()
            assert forgejo.connections == 1  # one call after another: one warm connection

            answers = {}
            clients = [server.connect(timeout=120) for _ in range(wave)]

            def one(slot, rid):
                status, _, body = server.post(listing(rid, rid), sessions[slot % len(sessions)], conn=clients[slot])
                answers[rid] = (status, body)

            for start in range(100, 100 + calls, wave):
                threads = [threading.Thread(target=one, args=(slot, start + slot)) for slot in range(wave)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(180)
            for c in clients:
                c.close()
            opened = forgejo.connections
            sent = len(forgejo.requests)
    assert sorted(answers) == list(range(100, 100 + calls))
    for rid, (status, body) in answers.items():
        assert status == 200, (rid, status, body[:200])
        check_answer(sse_messages(body)[0], rid, rid)
    assert sent == (20 + calls) * PAGES
    assert opened <= POOL_THREADS + SPARE, f"{opened} connections for {calls} overlapping calls"


def test_overlapping_calls_on_stdio_answer_each_its_own_and_calls_in_turn_share_a_connection(tmp_path):
    calls = 200
    with FakeForgejo() as forgejo:
        route_issues(forgejo)
        with serve(tmp_path, forgejo) as c:
            for n in range(20):
                message = c.request("tools/call", listing(0, n)["params"])
                check_answer(message, message["id"], n)
            assert forgejo.connections == 1
            # As many calls at once as a session may hold, and the next as each answer comes.
            for n in range(BOUND):
                c.send(listing(1000 + n, n))
            answers = []
            while len(answers) < calls:
                answers.append(c.read(timeout=120))
                n = BOUND + len(answers) - 1
                if n < calls:
                    c.send(listing(1000 + n, n))
            status, stderr = c.close()
            opened = forgejo.connections
    assert status == 0, stderr
    assert sorted(a["id"] for a in answers) == list(range(1000, 1000 + calls))
    for a in answers:
        check_answer(a, a["id"], a["id"] - 1000)
    assert opened <= POOL_THREADS + SPARE, f"{opened} connections for {calls} overlapping calls"


def forgejo_sockets(pid, port):
    """Established connections of process `pid` to `port` on the loopback."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    with open(f"/proc/{pid}/net/tcp") as table:
        for line in list(table)[1:]:
            fields = line.split()
            if int(fields[2].split(":")[1], 16) == port and fields[3] == "01" and fields[9] in inodes:
                count += 1
    return count


def test_a_burst_beyond_the_pool_keeps_no_more_connections_than_the_pool_can_use(tmp_path):
    """Sessions with nothing running start their calls on threads beyond the pool; once the burst is over, the
    connections those threads opened close instead of piling up with every burst. The burst goes BEYOND calls past
    the handle sets the server keeps, however many processors it keeps them for."""
    release, arrived = threading.Event(), []

    def held(req):
        arrived.append(req)
        release.wait(60)
        return 200, {}, {"id": 1}

    with FakeForgejo() as forgejo, descriptors_at_the_hard_limit():
        forgejo.route("GET", "/api/v1/repos/o/r", answer=held)
        with HttpServer(tmp_path, forgejo_host=forgejo.url, extra_env=DEBUG) as server:
            assert server.started, server.stderr()
            kept = figures_of(server).idle_handle_sets
            sessions_count = kept + BEYOND
            sessions = [session for _, session in server.open_sessions(sessions_count)]
            answers = []

            def one(session):
                answers.append(server.call("tools/call", {"name": "get_repo", "arguments": {"owner": "o", "repo": "r"}},
                                           session=session)["id"])

            threads = [threading.Thread(target=one, args=(s,)) for s in sessions]
            for t in threads:
                t.start()
            deadline = time.monotonic() + 30
            while len(arrived) < sessions_count and time.monotonic() < deadline:
                time.sleep(0.05)
            running = len(arrived)
            release.set()
            for t in threads:
                t.join(60)
            open_after = forgejo_sockets(server.proc.pid, forgejo.port)
    assert len(answers) == sessions_count
    assert running > kept, f"only {running} calls ran at once: the burst did not go beyond what is kept"
    assert open_after <= kept, f"{open_after} connections to Forgejo stay open after the burst"
