"""A client that floods the HTTP transport with connections from a process of its own: each thread opens
connections as fast as it can (or, given RATE, RATE a second across all threads), sends each one the opening bytes
of its kind, and closes each one HOLD seconds after opening it, until its standard input closes or SECONDS have
passed; then it prints how many it opened.
Kinds: silent (nothing), slow (the start of a request head without the token, then a byte of it now and then),
tls (the start of a TLS hello), head (a whole request head without the token), mixed (the four in turn), or
several of them in turn, joined by commas. TRICKLE: seconds between the bytes of a slow head (0.5 unless given).
Usage: connect_flood.py PORT THREADS HOLD KIND SECONDS [RATE [TRICKLE]]"""
import collections
import itertools
import resource
import socket
import sys
import threading
import time

OPENING = {
    "silent": b"",
    "slow": b"POST /mcp HTTP/1.1\r\nHost: localhost\r\n",
    "tls": bytes.fromhex("16030100c4010000c00303") + bytes(32),
    "head": b"GET /mcp HTTP/1.1\r\nHost: localhost\r\n\r\n",
}
MIXED = ("silent", "slow", "head", "tls")


def flood(port, source, hold, kinds, until, most, interval, trickle, opened, stop):
    held = collections.deque()
    count = 0
    next_at = time.monotonic()
    trickled = time.monotonic()
    while time.monotonic() < until and not stop.is_set():
        # Those past their hold go first; with too many held, wait for the oldest's hold to end.
        while held and (len(held) >= most or time.monotonic() - held[0][0] >= hold) and not stop.is_set():
            if stop.wait(max(0.0, min(0.1, held[0][0] + hold - time.monotonic()))):
                break
            if time.monotonic() - held[0][0] >= hold:
                held.popleft()[1].close()
        if time.monotonic() - trickled >= trickle:
            trickled = time.monotonic()
            for _, s, kind in held:
                if kind == "slow":
                    try:
                        s.send(b"X")
                    except OSError:
                        pass  # closed by the server
        if interval:
            next_at += interval
            if stop.wait(max(0.0, next_at - time.monotonic())):
                break
        kind = next(kinds)
        s = socket.socket()
        try:
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            if OPENING[kind]:
                s.send(OPENING[kind])
        except OSError:
            s.close()
            continue
        held.append((time.monotonic(), s, kind))
        count += 1
    for _, s, _ in held:
        s.close()
    opened.append(count)


def main():
    port, threads, hold, kind, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], float(
        sys.argv[5])
    rate = float(sys.argv[6]) if len(sys.argv) > 6 else 0.0
    trickle = float(sys.argv[7]) if len(sys.argv) > 7 else 0.5
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    most = max(1, (hard - 64) // threads)
    until = time.monotonic() + seconds
    opened = []
    stop = threading.Event()
    interval = threads / rate if rate else 0.0
    # A source address of its own for each thread, so the threads do not share one range of ports.
    workers = [threading.Thread(target=flood, args=(
        port, f"127.0.0.{2 + i}", hold, itertools.cycle(MIXED if kind == "mixed" else kind.split(",")), until, most, interval,
        trickle, opened, stop)) for i in range(threads)]
    for t in workers:
        t.start()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    for t in workers:
        t.join()
    print(sum(opened), flush=True)


if __name__ == "__main__":
    main()
