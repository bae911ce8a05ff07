"""A client that floods the HTTP transport from a process of its own: on each of its connections it pipelines
`tools/list` requests, a batch per write, reads the answers and sends the next batch, until it is killed.
Usage: flood.py PORT TOKEN BATCH SESSION..."""
import socket
import sys
import threading

ANSWER = b"HTTP/1.1 200 "


def flood(port, token, batch, session):
    body = b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
    request = (f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {token}\r\n"
               f"Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
               f"Mcp-Session-Id: {session}\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
    buffer = bytearray(1 << 20)
    with socket.create_connection(("127.0.0.1", port)) as s:
        while True:
            s.sendall(request * batch)
            answered, tail = 0, b""
            while answered < batch:
                n = s.recv_into(buffer)
                if n == 0:
                    return
                # An answer's own text holds no raw line break, so the status line is found only where it is.
                answered += buffer.count(ANSWER, 0, n) + (tail + buffer[:len(ANSWER) - 1]).count(ANSWER)
                tail = bytes(buffer[max(0, n - len(ANSWER) + 1):n])


def main():
    port, token, batch, sessions = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    threads = [threading.Thread(target=flood, args=(port, token, batch, s), daemon=True) for s in sessions]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
