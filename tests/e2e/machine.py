"""What the tests know of the machine they run on, each said once: the figures the server derives from it (its pool
of tool-call threads, the handle sets it keeps, its share of descriptors), read from the lines it logs at debug
level as it starts rather than worked out again here, and the margin that a busy machine adds to what the server
bounds in time."""
import functools
import tempfile
import time
import types

from harness import StdioClient, isolated_env, log_fields
from http_harness import HttpServer

DEBUG = {"SPDLOG_LEVEL": "debug"}
START_LINES = ("descriptor budget", "tool-call pool")

# What two processors, each with a busy loop beside the suite, may take for what the server does at once (a ping, a
# refusal, a cancellation) and add to what it bounds by a time of its own (a silence limit, the wait for a head): a
# bound is the server's own time, if any, and this.
SLACK = 10


def start_figures(stderr):
    """The fields of the server's start lines at debug level, by name, counts as numbers; None when a line is not
    in `stderr` yet."""
    try:
        fields = {name: value for wanted in START_LINES for name, value in log_fields(stderr, wanted).items()}
    except AssertionError:
        return None
    return types.SimpleNamespace(**{name: int(value) if value.isdigit() else value for name, value in fields.items()})


def figures_of(server, timeout=20):
    """The start figures of a running HttpServer started with DEBUG in its environment."""
    deadline = time.monotonic() + timeout
    while (found := start_figures(server.stderr())) is None:
        assert time.monotonic() < deadline, f"no start figures in:\n{server.stderr()}"
        time.sleep(0.02)
    return found


@functools.cache
def figures(transport="http"):
    """The start figures of a server on this machine over `transport`, under the limits the tests run with:
    threads (the pool's, the reading's among them over stdio), session_share, further_threads, idle_handle_sets,
    event_loops, and the descriptor plan (limit, connections, calls)."""
    with tempfile.TemporaryDirectory() as home:
        if transport == "http":
            with HttpServer(home, extra_env=DEBUG) as server:
                assert server.started, server.stderr()
                return figures_of(server)
        client = StdioClient(isolated_env(home, DEBUG))
        status, _ = client.close()
        assert status == 0, client.stderr()
        return figures_of(client)
