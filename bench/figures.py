#!/usr/bin/env python3
"""Every per-call figure in one run, each beside its reference, with the ratio and the goal.

Runs stdio_bench.py and http_bench.py RUNS times (default 3) and prints the median of the runs:
  stdio get_repo against the fake Forgejo      beside the same GET made directly to the fake, and the same GET
                                               through a stdio forwarder that does no work (the floor)
  HTTP tools/call and ping, 1 and 64 clients   beside @modelcontextprotocol/server-everything
  get_raw_file of a 200 MiB file               peak resident memory, not UTF-8 and UTF-8 (beside the answer's size)
  every-page listings (issues, PR files)       peak resident memory beside the answer's size (listing_bench.py)
  spawn to the initialize answer               beside a static one-line answerer spawned the same way
  uploads: a 1 GiB file_path, 75 MiB base64    peak resident memory (beside 50 MiB, and beside the argument's size)
Usage: bench/figures.py [path to tarnwick] [runs] [seconds per HTTP run]
"""
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BIN = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build", "src", "tarnwick")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
SECONDS = sys.argv[3] if len(sys.argv) > 3 else "3"
# The two benchmarks read their own command line when imported.
sys.argv = [sys.argv[0], BIN, "500"]
os.environ["TARNWICK_BIN"] = BIN
sys.path.insert(0, HERE)
import stdio_bench  # noqa: E402
sys.argv = [sys.argv[0], BIN, SECONDS]
import http_bench  # noqa: E402
import upload_bench  # noqa: E402
import listing_bench  # noqa: E402


def main():
    rows = {}

    def add(name, ours, reference, ratio, goal, unit):
        rows.setdefault(name, []).append((ours, reference, ratio))
        rows[name + "\0"] = (goal, unit)

    for run in range(RUNS):
        print(f"run {run + 1} of {RUNS} ...", file=sys.stderr, flush=True)
        s = stdio_bench.measure()
        tool, direct = statistics.median(s["tool"]) * 1e3, statistics.median(s["direct"]) * 1e3
        add("stdio get_repo, tool call / direct GET", tool, direct, tool / direct, "<= 1.5", "ms")
        floor, floor_direct = statistics.median(s["floor"]) * 1e3, statistics.median(s["floor_direct"]) * 1e3
        add("stdio get_repo, no-work forwarder / direct GET", floor, floor_direct, floor / floor_direct, "floor", "ms")
        h = http_bench.measure()
        for label, clients, goal in (("tools/call", 1, ">= 3"), ("tools/call", 64, ">= 8"), ("ping", 1, ">= 20")):
            (ours, _), (theirs, _) = h[(label, clients)]
            add(f"HTTP {label}, {clients} client{'s' if clients > 1 else ''}, / reference server", ours, theirs,
                ours / theirs if theirs else float("inf"), goal, "req/s")
        add("get_raw_file 200 MiB not UTF-8, peak resident / 50 MiB", s["binary_peak"] / 1024, 50,
            s["binary_peak"] / 1024 / 50, "< 1", "MiB")
        add("get_raw_file 200 MiB UTF-8, peak resident / answer", s["text_peak"] / 1024, s["text_answer"] / 2**20,
            s["text_peak"] * 1024 / s["text_answer"], "<= 1.5", "MiB")
        u = upload_bench.measure()
        add("upload 1 GiB file_path, peak resident / 50 MiB", u["file_peak"] / 1024, 50, u["file_peak"] / 1024 / 50,
            "< 1", "MiB")
        add("upload 75 MiB base64 over HTTP, peak resident / argument", u["base64_peak"] / 1024,
            u["base64_argument"] / 2**20, u["base64_peak"] * 1024 / u["base64_argument"], "<= 2", "MiB")
        listings = listing_bench.measure()
        for key, label in (("issues", f"list_all_issues, {listing_bench.ISSUES} issues"),
                           ("files", f"list_pull_request_files, {listing_bench.FILES} files")):
            high, answer = listings[key + "_peak"] / 2**20, listings[key + "_answer"] / 2**20
            add(f"{label}, peak resident / answer", high, answer, high / answer, "<= 3", "MiB")
        add("spawn to initialize answer / static answerer", s["spawn"] * 1e3, s["static_spawn"] * 1e3,
            s["spawn"] / s["static_spawn"], "reported", "ms")

    print(f"median of {RUNS} run(s); tarnwick {BIN}")
    print(f"{'figure':<55} {'tarnwick':>15} {'reference':>16} {'ratio':>6}  goal")
    for name, samples in rows.items():
        if name.endswith("\0"):
            continue
        goal, unit = rows[name + "\0"]
        ours, reference, ratio = (statistics.median([x[i] for x in samples]) for i in range(3))
        print(f"{name:<55} {ours:>9.2f} {unit:<6}{reference:>9.2f} {unit:<6}{ratio:>6.2f}  {goal}")


if __name__ == "__main__":
    main()
