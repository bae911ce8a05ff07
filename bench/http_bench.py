#!/usr/bin/env python3
"""Round trips per second over streamable HTTP on loopback, tarnwick beside the reference server
(@modelcontextprotocol/server-everything, pinned in tests/interop), with 1, 8 and 64 concurrent clients.

Each client holds its own session on its own keep-alive connection and sends the next request as soon as
the answer is in. Measured: "ping", and a cheap "tools/call" (tarnwick: get_repo against a minimal
Forgejo stand-in; the reference: its echo tool). Prints a table with the ratio; asserts nothing.
Usage: bench/http_bench.py [path to tarnwick] [seconds per run]
The load generator (bench/http_load.cpp) is compiled on first use into the tarnwick binary's folder.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from compiled import compiled  # noqa: E402
ROOT = os.path.dirname(HERE)
TARNWICK = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "src", "tarnwick")
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
CLIENTS = (1, 8, 64)
TOKEN = "bench-token"
EVERYTHING = os.path.join(ROOT, "tests", "interop", "node_modules", "@modelcontextprotocol", "server-everything",
                          "dist", "index.js")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not start listening")


def load_generator():
    return compiled("http_load", TARNWICK, ["-lpthread"])


def stop(proc):
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_load(gen, port, token, clients, what):
    out = subprocess.run([gen, "load", str(port), token, str(clients), str(SECONDS), what], capture_output=True,
                         text=True, timeout=SECONDS + 60, check=True)
    result = json.loads(out.stdout)
    return result["requests"] / result["seconds"], result["errors"]


CASES = [("ping", "ping", "ping"),
         ("tools/call", 'tool:get_repo:{"owner":"o","repo":"r"}', 'tool:echo:{"message":"hi"}')]


def measure(report=None):
    """{(request, clients): ((tarnwick rate, errors), (reference rate, errors))}; `report` sees each row as it comes."""
    gen = load_generator()
    home = tempfile.mkdtemp(prefix="tarnwick-bench-")
    forgejo_port, ours_port, theirs_port = free_port(), free_port(), free_port()
    forgejo = subprocess.Popen([gen, "forgejo", str(forgejo_port)])
    env = {"PATH": os.environ["PATH"], "HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
           "XDG_CONFIG_HOME": os.path.join(home, "config"), "NO_COLOR": "1", "MCP_TRANSPORT": "http",
           "MCP_HTTP_TOKEN": TOKEN, "MCP_HTTP_ADDR": f"127.0.0.1:{ours_port}", "SPDLOG_LEVEL": "warn",
           "FORGEJO_HOST": f"http://127.0.0.1:{forgejo_port}"}
    ours = subprocess.Popen([TARNWICK, "serve"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    theirs = subprocess.Popen(["node", EVERYTHING, "streamableHttp"], cwd=os.path.dirname(EVERYTHING),
                              env={"PATH": os.environ["PATH"], "PORT": str(theirs_port)},
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = {}
    try:
        for port, proc in ((forgejo_port, forgejo), (ours_port, ours), (theirs_port, theirs)):
            wait_for_port(port, proc)
        for label, ours_what, theirs_what in CASES:
            for clients in CLIENTS:
                row = (run_load(gen, ours_port, TOKEN, clients, ours_what),
                       run_load(gen, theirs_port, "-", clients, theirs_what))
                results[(label, clients)] = row
                if report:
                    report(label, clients, row)
    finally:
        for proc in (ours, theirs, forgejo):
            stop(proc)
    return results


def main():
    print(f"{SECONDS:g} s per run, loopback, requests per second (errors)")
    print(f"{'request':<11} {'clients':>7} {'tarnwick':>16} {'server-everything':>18} {'ratio':>7}")

    def report(label, clients, row):
        (ours_rate, ours_err), (theirs_rate, theirs_err) = row
        ratio = ours_rate / theirs_rate if theirs_rate else float("inf")
        print(f"{label:<11} {clients:>7} {ours_rate:>10.0f} ({ours_err:>3}) {theirs_rate:>12.0f} ({theirs_err:>3})"
              f" {ratio:>6.1f}x", flush=True)

    measure(report)


if __name__ == "__main__":
    main()
