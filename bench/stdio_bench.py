#!/usr/bin/env python3
"""get_repo over stdio against the fake Forgejo, side by side with the same GET made directly to the fake.

Prints median and p99 of both and their ratio, and the resident memory of an idle `serve`.
Usage: bench/stdio_bench.py [path to tarnwick] [calls]
"""
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("TARNWICK_BIN", sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "src", "tarnwick"))

import harness  # noqa: E402
from fake_forgejo import FakeForgejo  # noqa: E402

CALLS = int(sys.argv[2]) if len(sys.argv) > 2 else 500
PATH = "/api/v1/repos/octo/hello"


class LeanClient(harness.ServeProcess):
    """Reads answers on the calling thread, so no thread hand-off is timed with the tool call."""

    def __init__(self, env):
        self.proc = subprocess.Popen([harness.BIN, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.next_id = 0
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "1"}})
        self.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')

    def request(self, method, params):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                                          "params": params}).encode() + b"\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def call_tool(self, name, arguments):
        return self.request("tools/call", {"name": name, "arguments": arguments})

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)


def percentile(samples, p):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    with open(os.path.join(ROOT, "tests", "fixtures", "forgejo", "repository_awkward.json")) as f:
        repository = json.load(f)
    with FakeForgejo() as forgejo, tempfile.TemporaryDirectory() as home:
        forgejo.route("GET", PATH, body=repository)
        harness.write_keys(home, {"hosts": {f"127.0.0.1:{forgejo.port}": {
            "type": "Application", "name": "bench", "token": "t0k3n"}}})
        env = harness.isolated_env(home, forgejo_host=forgejo.url)
        with harness.StdioClient(env) as client:
            time.sleep(0.5)
            idle = rss_kib(client.proc.pid)
            client.close()
        with LeanClient(env) as client:
            tool, direct = [], []
            args = {"owner": "octo", "repo": "hello"}
            for _ in range(20):  # warm both paths up
                client.call_tool("get_repo", args)
            conn = http.client.HTTPConnection("127.0.0.1", forgejo.port)
            for _ in range(20):
                conn.request("GET", PATH, headers={"Authorization": "token t0k3n"})
                conn.getresponse().read()
            # Interleave the two so that drift of the machine hits both alike.
            for _ in range(CALLS):
                t = time.perf_counter()
                response = client.call_tool("get_repo", args)
                tool.append(time.perf_counter() - t)
                assert "result" in response, response
                t = time.perf_counter()
                conn.request("GET", PATH, headers={"Authorization": "token t0k3n"})
                conn.getresponse().read()
                direct.append(time.perf_counter() - t)
            client.close()

    def row(name, samples):
        return f"{name:<34} median {statistics.median(samples) * 1e3:7.3f} ms   p99 {percentile(samples, 99) * 1e3:7.3f} ms"

    print(f"get_repo, {CALLS} calls each, against the fake Forgejo on loopback")
    print(row("tool call over stdio", tool))
    print(row("same GET by a minimal client", direct))
    print(f"ratio (tool / direct)              median {statistics.median(tool) / statistics.median(direct):5.2f}"
          f"        p99 {percentile(tool, 99) / percentile(direct, 99):5.2f}   (goal: at most 1.5)")
    print(f"idle serve resident memory         {idle / 1024:.1f} MiB   (goal: under 15 MiB)")


if __name__ == "__main__":
    main()
