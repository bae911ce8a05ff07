#!/usr/bin/env python3
"""What must not wait, timed while other work waits, beside the same with nothing waiting, in one run: a ping of a
session whose calls wait on a stalled Forgejo (over stdio and over HTTP), and a quick call of a session beside three
sessions that hold the whole pool and more (over HTTP). Prints the median and the worst of each beside its reference,
with their ratio; asserts nothing. The suite's tests of the same behaviour bound these loosely enough for a busy
machine, so their speed is measured here.
Usage: bench/waits_bench.py [path to tarnwick] [rounds]
"""
import os
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("TARNWICK_BIN", sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "src", "tarnwick"))

from call_clients import BOUND, POOL, Http, call_message, open_session  # noqa: E402
from fake_forgejo import FakeForgejo  # noqa: E402
from http_harness import HttpServer  # noqa: E402

ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 50
REPO = {"id": 1, "name": "r"}
SLOW = {"owner": "o", "repo": "slow"}
FAST = {"name": "get_repo", "arguments": {"owner": "o", "repo": "fast"}}


def timed(action):
    started = time.monotonic()
    action()
    return time.monotonic() - started


def routes(forgejo):
    """A stalled route, which answers once released, and a quick one; gives the release and the stalled requests."""
    release, arrived = threading.Event(), []

    def stalled(req):
        arrived.append(req)
        release.wait(300)
        return 200, {}, REPO
    forgejo.route("GET", "/api/v1/repos/o/slow", answer=stalled)
    forgejo.route("GET", "/api/v1/repos/o/fast", body=REPO)
    return release, arrived


def reached(arrived, count, timeout=60):
    deadline = time.monotonic() + timeout
    while len(arrived) < count and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.5)  # those past the share reach Forgejo too, if they may


def pings_beside_waiting_calls(transport):
    with FakeForgejo() as forgejo, tempfile.TemporaryDirectory() as home:
        release, arrived = routes(forgejo)
        session = open_session(transport, home, forgejo)
        try:
            alone = [timed(lambda rid=rid: session.ping(rid)) for rid in range(1000, 1000 + ROUNDS)]
            for rid in (10, 11):
                session.start(call_message(rid, "get_repo", SLOW))
            reached(arrived, 2)
            beside = [timed(lambda rid=rid: session.ping(rid)) for rid in range(2000, 2000 + ROUNDS)]
        finally:
            release.set()
            session.close()
    return alone, beside


def quick_calls_beside_full_sessions():
    with FakeForgejo() as forgejo, tempfile.TemporaryDirectory() as home:
        release, arrived = routes(forgejo)
        with HttpServer(home, forgejo_host=forgejo.url) as server:
            assert server.started, server.stderr()
            quick, _ = server.initialize()

            def call(rid):
                return timed(lambda: server.call("tools/call", FAST, session=quick, rid=rid))

            alone = [call(rid) for rid in range(1, ROUNDS + 1)]
            heavy = [Http(home, forgejo, server=server) for _ in range(3)]
            try:
                for session in heavy:
                    for rid in range(1, BOUND + 1):
                        session.start(call_message(rid, "get_repo", SLOW))
                reached(arrived, POOL)
                beside = [call(rid) for rid in range(1000, 1000 + ROUNDS)]
            finally:
                release.set()
    return alone, beside


def show(name, alone, beside):
    ms = [statistics.median(alone) * 1000, max(alone) * 1000, statistics.median(beside) * 1000, max(beside) * 1000]
    print(f"{name}: median {ms[2]:.2f} ms, worst {ms[3]:.2f} ms; with nothing waiting median {ms[0]:.2f} ms, "
          f"worst {ms[1]:.2f} ms; ratio of the medians {ms[2] / ms[0]:.2f}", flush=True)


def main():
    print(f"{ROUNDS} rounds each, a pool of {POOL} threads")
    for transport in ("stdio", "http"):
        show(f"ping beside two calls that wait ({transport})", *pings_beside_waiting_calls(transport))
    show("quick call beside three sessions holding the pool (http)", *quick_calls_beside_full_sessions())


if __name__ == "__main__":
    main()
