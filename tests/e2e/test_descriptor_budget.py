"""Every call is served within the descriptors the process has: connections, tool calls and the handle sets kept
idle come out of one budget, so with a small descriptor limit as many calls run as the start says, the others wait
their turn instead of failing with "Too many open files", and each is answered once the route answers. Below the
floor the process does not start; at the floor the calls that open the most run, and from the floor up they run on
a kept connection however many connections without the token come."""
import concurrent.futures
import contextlib
import json
import os
import re
import select
import socket
import subprocess
import threading
import time

import pytest

from call_clients import Http, call_message
from fake_forgejo import FakeForgejo
from harness import BIN, StdioClient, descriptors_at_the_hard_limit, isolated_env, log_fields, tool_text, write_keys
from http_harness import HttpServer, server_sockets
from machine import DEBUG, SLACK, figures_of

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
        with HttpServer(tmp_path, forgejo_host=forgejo.url, nofile=limit, extra_env=DEBUG) as server:
            assert server.started, server.stderr()
            at_once = int(log_fields(server.stderr(), "descriptor budget")["at_once"])
            sessions = [Http(tmp_path, forgejo, server=server) for _ in range(2 + single)]
            calls = []
            for n, session in enumerate(sessions):
                for rid in range(1, (heavy if n < 2 else 1) + 1):
                    session.start(call_message(rid, "get_repo", SLOW))
                    calls.append((session, rid))
            # The calls that can run reach Forgejo; the others wait for descriptors, and a moment more shows no more.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and len(asked) < at_once:
                time.sleep(0.1)
            time.sleep(1)
            running = len(asked)
            release.set()
            answers = [session.answer(rid, timeout=120) for session, rid in calls]
            log = server.stderr()
    assert at_once < len(calls)
    assert running == at_once, f"{running} of {len(calls)} calls ran at once; the start said {at_once}"
    assert all(a is not None and json.loads(tool_text(a))["name"] == "slow" for a in answers)
    assert "Too many open files" not in log, log
    assert "error sending request" not in log, log


@pytest.mark.parametrize("limit", [24, 32, 36])
def test_stdio_at_a_small_descriptor_limit_answers_every_call(tmp_path, limit):
    """With room for one call or two, the reading that moves to the pool holds none of it: calls sent at once wait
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


# Every call refreshes the login first: a token that expires at once, and keys.json written back each time.
EXPIRED = {"type": "OAuth", "name": "e2e", "token": "old", "refresh_token": "r1",
           "expires_at": [2020, 1, 0, 0, 0, 0, 0, 0, 0]}
TOKENS = {"access_token": "fresh", "refresh_token": "next", "token_type": "bearer", "expires_in": 0}
BELOW_FLOOR = re.compile(r"\nError: the descriptor limit \(ulimit -n\) is (\d+), below the (\d+) that one tool call "
                         r"needs to run when serving over (stdio|HTTP): raise it")
TRANSPORT_ENV = {"stdio": {}, "http": {"MCP_TRANSPORT": "http", "MCP_HTTP_TOKEN": "t", "MCP_HTTP_ADDR": "127.0.0.1:0"}}


def refused_start(home, transport, limit):
    """The error report of a start at `limit` descriptors, which must end with status 1 before serving."""
    p = subprocess.run(["prlimit", f"--nofile={limit}", BIN, "serve"], env=isolated_env(home, TRANSPORT_ENV[transport]),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    err = p.stderr.decode("utf-8", "replace")
    assert p.returncode == 1, err
    assert "starting tarnwick" not in err, err
    return err


def resolved_name():
    """A name of this machine that resolves to 127.0.0.1 alone, so that the server's resolver runs for it (libcurl
    answers "localhost" itself); the address where there is none."""
    name = socket.gethostname()
    try:
        found = {info[4][0] for info in socket.getaddrinfo(name, None)}
    except OSError:
        return "127.0.0.1"
    return name if found == {"127.0.0.1"} else "127.0.0.1"


@contextlib.contextmanager
def calls_that_open_the_most(home):
    """A Forgejo and a host its attachments are redirected to, and in `home` an OAuth login that every call
    refreshes, resolving the name of the token endpoint: yields (the FORGEJO_HOST, the calls that open the most as
    [(tool, arguments)], the token requests received). Each call refreshes the login before it downloads a file
    redirected to another origin, uploads one, or reads."""
    name = resolved_name()
    upload = home / "upload.bin"
    upload.write_bytes(b"u" * 5000)
    calls = [("download_release_attachment", {"owner": "o", "repo": "r", "release_id": 1, "asset_id": 2,
                                              "dest_path": str(home / "got.bin")}),
             ("create_release_attachment", {"owner": "o", "repo": "r", "id": 1, "file_path": str(upload)}),
             ("get_repo", {"owner": "o", "repo": "r"})]
    with FakeForgejo() as forgejo, FakeForgejo() as storage:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1, "name": "r"})
        forgejo.route("GET", "/api/v1/repos/o/r/releases/1/assets/2", body={"id": 2, "name": "a.bin", "uuid": "u-1"})
        forgejo.route("GET", "/attachments/u-1", status=302,
                      headers={"Location": f"http://127.0.0.1:{storage.port}/blob/u-1"})
        storage.route("GET", "/blob/u-1", body=b"d" * 200_000)
        forgejo.route("POST", "/api/v1/repos/o/r/releases/1/assets", status=201, body={"id": 3, "name": "upload.bin"})
        tokens = []

        def refreshed(req):
            tokens.append(req)
            return 200, {}, TOKENS

        forgejo.route("POST", "/login/oauth/access_token", answer=refreshed)
        host_key = f"{name}:{forgejo.port}"
        write_keys(home, {"hosts": {host_key: EXPIRED}})
        folder = home / ".config" / "keltool"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "client_ids").write_text(f"{host_key} 00000000-0000-4000-8000-000000000000\n")
        yield f"http://{name}:{forgejo.port}", calls, tokens


def http_floor(home):
    """The floor over HTTP, as the refusal below it names it."""
    found = BELOW_FLOOR.search("\n" + refused_start(home, "http", 4))
    assert found and found[1] == "4" and found[3] == "HTTP", found
    return int(found[2])


@pytest.mark.parametrize("transport", ["stdio", "http"])
def test_below_the_floor_serve_refuses_to_start_and_at_it_the_calls_that_open_the_most_run(tmp_path, transport):
    """The refusal names the limit and the floor; at the floor, each call refreshes an OAuth login (resolving the
    token endpoint's name) before it downloads a file redirected to another origin, uploads one, or reads, over
    stdio also sent at once, over HTTP on one connection, and every one is answered."""
    found = BELOW_FLOOR.search("\n" + refused_start(tmp_path, transport, 4))
    assert found and found[1] == "4" and found[3] == ("stdio" if transport == "stdio" else "HTTP"), found
    floor = int(found[2])
    assert f"is {floor - 1}, below the {floor} that" in refused_start(tmp_path, transport, floor - 1)

    with calls_that_open_the_most(tmp_path) as (forgejo_host, calls, tokens):
        answers = []
        if transport == "stdio":
            env = isolated_env(tmp_path, forgejo_host=forgejo_host)
            with StdioClient(env, args=("serve", "--allow-edit"), prefix=("prlimit", f"--nofile={floor}")) as c:
                # Calls of no tool first: the reading's thread and the call's hold their wake-ups when the first
                # refresh resolves the name.
                c.send_line("\n".join(json.dumps(call_message(50 + n, "no_such_tool", {})) for n in range(4)))
                assert [c.read(timeout=60)["error"]["code"] for _ in range(4)] == [-32602] * 4
                c.send_line("\n".join(json.dumps(call_message(100 + n, tool, args))
                                      for n, (tool, args) in enumerate(calls * 2)))
                answers += [c.read(timeout=60) for _ in calls * 2]
                answers += [c.call_tool(tool, args, timeout=60) for tool, args in calls]
                status, log = c.close()
            assert status == 0, log
        else:
            edit = {"MCP_ALLOW_EDIT": "1"}
            with HttpServer(tmp_path, forgejo_host=forgejo_host, nofile=floor, extra_env=edit) as server:
                assert server.started, server.stderr()
                conn = server.connect(timeout=60)
                session, _ = server.initialize(conn=conn)
                answers += [server.call("tools/call", {"name": tool, "arguments": args}, session=session, rid=n,
                                        conn=conn) for n, (tool, args) in enumerate(calls * 2, start=1)]
                log = server.stderr()
    failed = [a for a in answers if "error" in a or a["result"]["isError"]]
    assert not failed, (failed, log)
    assert len(tokens) == len(answers)
    assert "Too many open files" not in log, log


PART_OF_A_HEAD = b"POST /mcp HTTP/1.1\r\nHost: localhost\r\n"


class HeldFlood:
    """Connections without the token held open against a server, `silent` of them sending nothing and `partial`
    sending part of a request head: each one the server closes (or answers, with its 503) is opened anew at once, so
    that the connection slots of those without the token, the places to wait and the one being judged stay taken.
    Until `counted()`, records the most sockets the server held, its listening one among them: while it runs no call,
    those are its connections. Stops on leaving the `with` block, or after `seconds`."""

    def __init__(self, server, silent=30, partial=10, seconds=120):
        self.server, self.kinds = server, [b""] * silent + [PART_OF_A_HEAD] * partial
        self.most_sockets, self.opened, self.counting = 0, 0, True
        self.silent_closed = 0  # silent ones the server took and closed: those the system held back come in too
        self._stop = threading.Event()
        self._until = time.monotonic() + seconds
        self._thread = threading.Thread(target=self._hold, daemon=True)

    def _open(self, opening):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", self.server.port))
        except BlockingIOError:
            pass  # under way: what it sends waits in the buffer until the connection is made
        except OSError:
            s.close()
            return None
        if opening:
            select.select([], [s], [], 5)
            try:
                s.send(opening)
            except OSError:
                s.close()
                return None
        self.opened += 1
        return s

    def _hold(self):
        held = [None] * len(self.kinds)
        try:
            while not self._stop.is_set() and time.monotonic() < self._until:
                ready, _, _ = select.select([s for s in held if s is not None], [], [], 0)
                for n, s in enumerate(held):
                    if s is None or s in ready:
                        if s is not None:
                            s.close()  # closed by the server, or answered: it no longer holds a slot
                            self.silent_closed += not self.kinds[n]
                        held[n] = self._open(self.kinds[n])
                if self.counting:
                    self.most_sockets = max(self.most_sockets, server_sockets(self.server))
                self._stop.wait(0.02)
        finally:
            for s in held:
                if s is not None:
                    s.close()

    def counted(self):
        """Ends the count of the server's sockets, as calls that hold sockets of their own begin."""
        self.counting = False

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def flooded_calls(home, limit):
    """At `limit` descriptors, with a connection kept and the flood held: the start figures, the answers to the calls
    that open the most, each sent twice on the kept connection, the token requests, the flood and the server's log."""
    with calls_that_open_the_most(home) as (forgejo_host, calls, tokens):
        env = {"MCP_ALLOW_EDIT": "1", **DEBUG}
        with HttpServer(home, forgejo_host=forgejo_host, nofile=limit, extra_env=env) as server:
            assert server.started, server.stderr()
            started = figures_of(server)
            conn = server.connect(timeout=60)
            session, _ = server.initialize(conn=conn)
            with HeldFlood(server) as flood:
                # The slots of those without the token are taken, beside the kept connection and the listening one,
                # and the silent ones that the system holds back for their first bytes (a second or so) come in.
                deadline = time.monotonic() + SLACK
                while (flood.most_sockets < 2 + max(1, started.connections // 2) or flood.silent_closed == 0) and \
                        time.monotonic() < deadline:
                    time.sleep(0.05)
                flood.counted()
                answers = [server.call("tools/call", {"name": tool, "arguments": args}, session=session, rid=n,
                                       conn=conn) for n, (tool, args) in enumerate(calls * 2, start=1)]
            return started, answers, list(tokens), flood, server.stderr()


def test_at_every_limit_from_the_floor_to_32_a_flood_of_connections_leaves_a_kept_one_its_calls(tmp_path):
    """From the floor up, the connections and those that wait for a slot leave one call its descriptors: with 30
    silent connections and 10 partial heads held against the server (and opened anew as it closes them), the calls
    that open the most, on a connection kept from before, are all answered at every limit, none with "Too many open
    files". Every limit runs at once, each with a server of its own."""
    limits = range(http_floor(tmp_path), 33)
    homes = {limit: tmp_path / str(limit) for limit in limits}
    for home in homes.values():
        home.mkdir()
    with descriptors_at_the_hard_limit(), concurrent.futures.ThreadPoolExecutor(len(homes)) as pool:
        runs = dict(zip(homes, pool.map(flooded_calls, homes.values(), homes)))
    for limit, (started, answers, tokens, flood, log) in runs.items():
        failed = [a for a in answers if "error" in a or a["result"]["isError"]]
        assert not failed, (limit, failed, log)
        assert "Too many open files" not in log, (limit, log)
        assert len(tokens) == len(answers), limit
        assert flood.silent_closed > 0, limit
        # Before the calls, the flood took the slots of those without the token, and no more were open than the
        # cap, those that wait, the one being judged and the listening socket.
        untrusted = max(1, started.connections // 2)
        assert 2 + untrusted <= flood.most_sockets <= started.connections + started.waiting + 1 + 1, (
            limit, flood.most_sockets, started)
