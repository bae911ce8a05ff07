#!/usr/bin/env python3
"""get_repo over stdio against the fake Forgejo, side by side with the same GET made directly to the fake.

Prints median and p99 of both and their ratio, and beside them the same GET through a forwarder that does no
work of its own (bench/forwarder.cpp, built on first use): the floor that the two hops of any stdio server
set on this machine. Then the resident memory of an idle `serve`, the time from spawn to the initialize
answer beside a static one-line answerer spawned the same way, and the peak resident memory of
`get_raw_file` on a 200 MiB file that is not UTF-8 and on one that is (beside the answer's size).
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
sys.path.insert(0, HERE)
from compiled import compiled  # noqa: E402
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("TARNWICK_BIN", sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "src", "tarnwick"))

import harness  # noqa: E402
from fake_forgejo import FakeForgejo  # noqa: E402

CALLS = int(sys.argv[2]) if len(sys.argv) > 2 else 500
PATH = "/api/v1/repos/octo/hello"
RAW_PATH = PATH + "/raw/big.txt"
RAW_MIB = 200
SPAWNS = 30
BLOCKS = 10
INITIALIZE = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "1"}}}).encode() + b"\n"
# The reference: a process that reads one line and writes a fixed one, spawned and timed alike.
STATIC_ANSWERER = ["sh", "-c", 'read line; echo \'{"jsonrpc":"2.0","id":1,"result":{}}\'']


class LeanClient(harness.ServeProcess):
    """Reads answers on the calling thread, so no thread hand-off is timed with the tool call."""

    def __init__(self, env, argv=None):
        self.proc = subprocess.Popen(argv or [harness.BIN, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.next_id = 0
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "1"}})
        self.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')

    def request(self, method, params):
        return json.loads(self.raw_request(method, params))

    def raw_request(self, method, params):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                                          "params": params}).encode() + b"\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline()

    def call_tool(self, name, arguments):
        return self.request("tools/call", {"name": name, "arguments": arguments})

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)


def forwarder():
    """The no-work forwarder, compiled on first use into the tarnwick binary's folder."""
    return compiled("forwarder", harness.BIN)


def percentile(samples, p):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def spawn_to_answer(argv, env):
    """Median time from spawn to the first line of output, the initialize request already waiting."""
    samples = []
    for _ in range(SPAWNS):
        t = time.perf_counter()
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                env=env)
        proc.stdin.write(INITIALIZE)
        proc.stdin.flush()
        line = proc.stdout.readline()
        samples.append(time.perf_counter() - t)
        assert b'"result"' in line, line
        proc.stdin.close()
        proc.wait(timeout=20)
    return statistics.median(samples)


def raw_file_peak(env, forgejo, body):
    """Peak resident memory (KiB) of a fresh serve that answers get_raw_file of `body`, and the answer's size."""
    forgejo.route("GET", RAW_PATH, body=body, headers={"Content-Type": "application/octet-stream"})
    client = LeanClient(env)
    answer = client.raw_request("tools/call", {"name": "get_raw_file",
                                               "arguments": {"owner": "octo", "repo": "hello", "filepath": "big.txt"}})
    peak = status_kib(client.proc.pid, "VmHWM")
    client.close()
    assert b'"result"' in answer, answer[:300]
    return peak, len(answer)


def big_text():
    # Quotes, tabs, line ends and non-ASCII letters, so the answer is larger than the file, as with real text.
    unit = 'line of "quoted" text,\twith a tab and \u00e9t\u00e9 \\ a backslash\n'.encode()
    return (unit * (RAW_MIB * 1024 * 1024 // len(unit) + 1))[:RAW_MIB * 1024 * 1024]


def measure(calls=CALLS):
    """Every figure of one run: call samples (seconds), idle memory (KiB), spawn times, raw-file peaks."""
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
        args = {"owner": "octo", "repo": "hello"}
        conn = http.client.HTTPConnection("127.0.0.1", forgejo.port)

        def direct_get():
            t = time.perf_counter()
            conn.request("GET", PATH, headers={"Authorization": "token t0k3n"})
            conn.getresponse().read()
            return time.perf_counter() - t

        def beside_direct(client, samples, direct_samples, count):
            """Interleaves the client's get_repo calls with direct GETs, so that drift of the machine hits both
            alike; each client is measured beside the direct GET alone, so that neither waits on the other."""
            for _ in range(count):
                t = time.perf_counter()
                response = client.call_tool("get_repo", args)
                samples.append(time.perf_counter() - t)
                assert "result" in response, response
                direct_samples.append(direct_get())

        tool, direct, floor, floor_direct = [], [], [], []
        with LeanClient(env) as client, tempfile.NamedTemporaryFile() as answer:
            # The forwarder answers with tarnwick's own answer, so both clients read and decode the same bytes.
            answer.write(client.raw_request("tools/call", {"name": "get_repo", "arguments": args}))
            answer.flush()
            with LeanClient(env, [forwarder(), str(forgejo.port), PATH, "t0k3n", answer.name]) as floor_client:
                for each in (client, floor_client):  # warm every path up
                    beside_direct(each, [], [], 20)
                # Blocks of the two take turns, so that slower drift of the machine also hits both alike.
                for block in range(BLOCKS):
                    count = calls * (block + 1) // BLOCKS - calls * block // BLOCKS
                    beside_direct(client, tool, direct, count)
                    beside_direct(floor_client, floor, floor_direct, count)
                floor_client.close()
            client.close()
        ours_spawn = spawn_to_answer([harness.BIN, "serve"], env)
        static_spawn = spawn_to_answer(STATIC_ANSWERER, env)
        text = big_text()
        binary_peak, _ = raw_file_peak(env, forgejo, text[:-1] + b"\xff")
        text_peak, text_answer = raw_file_peak(env, forgejo, text)
    return {"tool": tool, "direct": direct, "floor": floor, "floor_direct": floor_direct, "idle": idle, "spawn": ours_spawn, "static_spawn": static_spawn,
            "binary_peak": binary_peak, "text_peak": text_peak, "text_answer": text_answer}


def main():
    m = measure()
    tool, direct, floor, floor_direct, idle = m["tool"], m["direct"], m["floor"], m["floor_direct"], m["idle"]
    ours_spawn, static_spawn = m["spawn"], m["static_spawn"]
    binary_peak, text_peak, text_answer = m["binary_peak"], m["text_peak"], m["text_answer"]

    def row(name, samples):
        return f"{name:<34} median {statistics.median(samples) * 1e3:7.3f} ms   p99 {percentile(samples, 99) * 1e3:7.3f} ms"

    print(f"get_repo, {CALLS} calls each, against the fake Forgejo on loopback")
    print(row("tool call over stdio", tool))
    print(row("same GET by a minimal client", direct))
    print(row("GET through a no-work forwarder", floor))
    print(f"ratio (tool / direct)              median {statistics.median(tool) / statistics.median(direct):5.2f}"
          f"        p99 {percentile(tool, 99) / percentile(direct, 99):5.2f}   (goal: at most 1.5)")
    print(f"floor (forwarder / direct beside it) median {statistics.median(floor) / statistics.median(floor_direct):5.2f}"
          f"      p99 {percentile(floor, 99) / percentile(floor_direct, 99):5.2f}")
    print(f"idle serve resident memory         {idle / 1024:.1f} MiB   (goal: under 15 MiB)")
    print(f"spawn to the initialize answer     {ours_spawn * 1e3:7.2f} ms   static one-line answerer"
          f" {static_spawn * 1e3:6.2f} ms   ratio {ours_spawn / static_spawn:5.1f}")
    print(f"get_raw_file {RAW_MIB} MiB, not UTF-8      peak resident {binary_peak / 1024:7.1f} MiB"
          f"   (goal: under 50 MiB)")
    print(f"get_raw_file {RAW_MIB} MiB, UTF-8 text     peak resident {text_peak / 1024:7.1f} MiB"
          f"   answer {text_answer / 1e6:6.1f} MB   ratio {text_peak * 1024 / text_answer:4.2f}   (goal: at most 1.5)")


if __name__ == "__main__":
    main()
