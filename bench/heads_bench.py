#!/usr/bin/env python3
"""A client with the token under a flood of connections without it: `tarnwick serve` over HTTP at a descriptor
limit, a flood from tests/e2e/connect_flood.py (mixed: silent, slow heads, whole heads without the token, TLS bytes)
at a given rate, and meanwhile pings from a client with the token, each on a new connection, its head sent in one
write, in two writes some milliseconds apart, or as one large head (in one write, or in several 10 ms apart). Prints
how many were answered, the time each took, and the warning lines the flood cost in the log; asserts nothing.
Usage: bench/heads_bench.py [--bin tarnwick] [--limit N] [--rate R] [--style one|split:MS|large:KB[:WRITES]]
                            [--calls N] [--hold S] [--kind mixed|silent|slow|...] [--trickle S] [--runs N]
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FLOOD = os.path.join(ROOT, "tests", "e2e", "connect_flood.py")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
TOKEN = "bench-token"


def head(port, session, extra=""):
    return (f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {TOKEN}\r\n"
            f"Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
            f"{f'Mcp-Session-Id: {session}' + chr(13) + chr(10) if session else ''}{extra}Connection: close\r\n")


def exchange(port, message, session, style, timeout=10):
    """(status or what came instead, seconds, session id) of one request on a connection of its own."""
    body = json.dumps(message).encode()
    extra = f"X-Padding: {'p' * (int(style.split(':')[1]) * 1024)}\r\n" if style.startswith("large") else ""
    text = head(port, session, extra).encode() + f"Content-Length: {len(body)}\r\n\r\n".encode() + body
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            if style.startswith("split"):
                line = text.index(b"\r\n") + 2
                s.sendall(text[:line])
                time.sleep(int(style.split(":")[1]) / 1000)
                s.sendall(text[line:])
            elif style.count(":") == 2:
                writes = int(style.split(":")[2])
                for n in range(writes):
                    s.sendall(text[len(text) * n // writes:len(text) * (n + 1) // writes])
                    time.sleep(0.01 if n + 1 < writes else 0)
            else:
                s.sendall(text)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    except OSError as e:
        return type(e).__name__, time.monotonic() - started, None
    took = time.monotonic() - started
    if not data:
        return "empty", took, None
    status = data.split(b" ", 2)[1].decode()
    sid = next((line.split(b":", 1)[1].strip().decode() for line in data.split(b"\r\n")
                if line.lower().startswith(b"mcp-session-id:")), None)
    return status, took, sid


def run(args):
    from http_harness import HttpServer  # once main() has named the binary
    with tempfile.TemporaryDirectory(prefix="tarnwick-heads-") as home, \
            HttpServer(home, token=TOKEN, nofile=args.limit) as server:
        assert server.started, server.stderr()
        port = server.port
        session, _ = server.initialize()
        flood = subprocess.Popen([sys.executable, FLOOD, str(port), str(args.threads), str(args.hold), args.kind, "120",
                                  str(args.rate), str(args.trickle)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        time.sleep(args.warmup)
        started = time.monotonic()
        results = []
        for i in range(args.calls):
            results.append(exchange(port, {"jsonrpc": "2.0", "id": i + 1, "method": "ping"}, session, args.style))
            time.sleep(args.gap)
        seconds = time.monotonic() - started
        opened, _ = flood.communicate(b"", timeout=60)
        flood_seconds = seconds + args.warmup
        time.sleep(args.tail)  # for the line that ends the run of refusals
        text = server.stderr()
    answered = sum(1 for s, _, _ in results if s == "200")
    warn_lines = [line for line in text.splitlines() if " WARN " in line or "WARN" in line.split(" ")[1:2]]
    refused = [line for line in text.splitlines() if "refused a connection" in line]
    host = [line for line in text.splitlines() if "disallowed Host" in line]
    shown = [f"{t * 1000:.0f}" if s == "200" else s for s, t, _ in results]
    trickle = f" trickle {args.trickle:g} s" if "slow" in args.kind else ""
    print(f"limit {args.limit} rate {args.rate:g}/s ({int(opened) / flood_seconds:.0f}/s made) {args.kind} hold "
          f"{args.hold:g} s{trickle}, {args.style}: {answered} of {len(results)} answered, max "
          f"{max((t for s, t, _ in results if s == '200'), default=0) * 1000:.0f} ms; ms: {' '.join(shown)}; "
          f"log: {len(refused)} refusal lines, {len(host)} Host lines, {len(warn_lines)} WARN lines in all",
          flush=True)
    if args.show_log:
        print("\n".join(refused[:20] + host[:5]))
    return answered, len(results)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", default=os.path.join(ROOT, "build", "src", "tarnwick"))
    p.add_argument("--limit", type=int, default=64)
    p.add_argument("--rate", type=float, default=500)
    p.add_argument("--style", default="split:10")
    p.add_argument("--calls", type=int, default=15)
    p.add_argument("--hold", type=float, default=2)
    p.add_argument("--kind", default="mixed")
    p.add_argument("--trickle", type=float, default=0.5)
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--warmup", type=float, default=1.5)
    p.add_argument("--gap", type=float, default=0.1)
    p.add_argument("--tail", type=float, default=2)
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--show-log", action="store_true")
    args = p.parse_args()
    os.environ["TARNWICK_BIN"] = os.path.abspath(args.bin)
    for _ in range(args.runs):
        run(args)


if __name__ == "__main__":
    main()
