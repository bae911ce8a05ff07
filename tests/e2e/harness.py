"""Helpers for black-box tests: the built binary, an isolated environment, and a stdio MCP client."""
import contextlib
import json
import os
import re
import resource
import subprocess
import tempfile
import threading
import queue

BIN = os.environ.get("TARNWICK_BIN", "tarnwick")
SOURCE_DIR = os.environ.get("TARNWICK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


@contextlib.contextmanager
def descriptors_at_the_hard_limit():
    """Many calls or floods at once hold more sockets in this process than a soft limit of 1024 allows."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def isolated_env(home, extra=None, forgejo_host=None):
    """Environment with HOME and the XDG folders inside `home`, nothing of ours inherited."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("MCP_", "FORGEJO_", "XDG_", "SPDLOG_")) and k not in ("NO_COLOR",)}
    env["HOME"] = str(home)
    env["XDG_DATA_HOME"] = os.path.join(str(home), ".local", "share")
    env["XDG_CONFIG_HOME"] = os.path.join(str(home), ".config")
    env["TMPDIR"] = os.path.join(str(home), "tmp")
    os.makedirs(env["TMPDIR"], exist_ok=True)
    env["NO_COLOR"] = "1"
    if forgejo_host is not None:
        env["FORGEJO_HOST"] = forgejo_host
    if extra:
        env.update(extra)
    return env


def keys_path(home):
    return os.path.join(str(home), ".local", "share", "keltool", "keys.json")


def write_keys(home, store):
    """Writes keys.json (a dict, or raw text) where the server looks for it."""
    path = keys_path(home)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(store if isinstance(store, str) else json.dumps(store, indent=2))
    os.chmod(path, 0o600)  # as the README asks; a wider mode only adds a warning
    return path


def run(args, env, stdin=b"", timeout=20):
    """Runs the binary to completion; returns (status, stdout text, stderr text)."""
    p = subprocess.run([BIN, *args], input=stdin, env=env, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


class ServeProcess:
    """A started binary in `self.proc`, killed on leaving a `with` block if it is still running."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class StdioClient(ServeProcess):
    """A line-oriented JSON-RPC client talking to `tarnwick serve` over its standard input and output."""

    def __init__(self, env, args=("serve",), initialize=True, protocol="2025-06-18", prefix=()):
        # `prefix`: a command that runs the binary, such as setpriv to serve as another user.
        self.proc = subprocess.Popen([*prefix, BIN, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self._lines = queue.Queue()
        self._stderr = []
        self._next_id = 1
        threading.Thread(target=self._pump, args=(self.proc.stdout, self._lines.put, True), daemon=True).start()
        self._stderr_pump = threading.Thread(target=self._pump, args=(self.proc.stderr, self._stderr.append, False),
                                             daemon=True)
        self._stderr_pump.start()
        if initialize:
            self.init_result = self.request("initialize", {
                "protocolVersion": protocol, "capabilities": {},
                "clientInfo": {"name": "e2e", "version": "1"}})["result"]
            self.notify("notifications/initialized")

    @staticmethod
    def _pump(stream, sink, mark_end):
        for line in iter(stream.readline, b""):
            sink(line.decode("utf-8", "replace"))
        if mark_end:
            sink(None)

    def send_line(self, text):
        self.proc.stdin.write(text.encode("utf-8") + b"\n")
        self.proc.stdin.flush()

    def send(self, message):
        self.send_line(json.dumps(message))

    def notify(self, method, params=None):
        msg = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            msg["params"] = params
        self.send(msg)

    def request(self, method, params=None, timeout=20):
        rid = self._next_id
        self._next_id += 1
        msg = {"jsonrpc": "2.0", "id": rid, "method": method}
        if params is not None:
            msg["params"] = params
        self.send(msg)
        return self.read(timeout)

    def read(self, timeout=20):
        line = self._lines.get(timeout=timeout)
        if line is None:
            raise EOFError("server closed its output")
        return json.loads(line)

    def call_tool(self, name, arguments=None, timeout=20):
        params = {"name": name}
        if arguments is not None:
            params["arguments"] = arguments
        return self.request("tools/call", params, timeout)

    def close(self, timeout=20):
        """Closes standard input and waits; returns (status, stderr text)."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        status = self.proc.wait(timeout=timeout)
        self.proc.stdout.close()
        self._stderr_pump.join(timeout)  # what the process wrote last is read too
        return status, self.stderr()

    def stderr(self):
        return "".join(self._stderr)


def status_kib(pid, field):
    """A memory figure of a running process from /proc (VmHWM: the peak so far, VmRSS: now), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field}")


def peak_kib(pid):
    """The peak resident memory (VmHWM) of a running process so far, in KiB."""
    return status_kib(pid, "VmHWM")


# The sanitizers a build may compile with, by the names their reports go by, the ones that cost most memory first.
SANITIZER_NAMES = {"address": "AddressSanitizer", "thread": "ThreadSanitizer", "memory": "MemorySanitizer",
                   "leak": "LeakSanitizer", "undefined": "UndefinedBehaviorSanitizer"}


def _sanitizer_of_flags(flags):
    """The sanitizer that compiler or linker flags ask for, by name, or None."""
    kinds = [kind for flag in flags.split() if flag.startswith("-fsanitize=")
             for kind in flag.partition("=")[2].split(",")]
    return next((name for kind, name in SANITIZER_NAMES.items() if kind in kinds), None)


def _built_with_sanitizer(binary):
    """The sanitizer the build that made `binary` compiles with, as its CMake cache says: its name, "" for none, or
    None when no cache is found. clang links the sanitizer runtimes into the executable, so nothing in the process's
    maps names them."""
    folder = os.path.dirname(os.path.abspath(binary))
    while True:
        cache = os.path.join(folder, "CMakeCache.txt")
        if os.path.isfile(cache):
            with open(cache, encoding="utf-8", errors="replace") as f:
                for line in f:
                    name, _, value = line.strip().partition("=")
                    name = name.split(":")[0]
                    if name in ("CMAKE_CXX_FLAGS", "CMAKE_EXE_LINKER_FLAGS") and (found := _sanitizer_of_flags(value)):
                        return found
                    if name in ("TARNWICK_SANITIZE", "TARNWICK_FUZZ") and value.upper() in ("ON", "1", "TRUE", "YES"):
                        return SANITIZER_NAMES["address"]
            return ""
        above = os.path.dirname(folder)
        if above == folder:
            return None
        folder = above


def built_sanitizer():
    """The sanitizer the binary's build compiles with, by name: "" for none, None when no build is found."""
    return _built_with_sanitizer(BIN) if os.path.isabs(BIN) or os.sep in BIN else None


def sanitized(pid):
    """The sanitizer the process runs under, by name, or None. Its shadow memory, allocator and (AddressSanitizer's)
    quarantine of freed memory keep far more resident than the build it checks."""
    built = built_sanitizer()
    if built is not None:
        return built or None
    with open(f"/proc/{pid}/maps") as f:
        maps = f.read()
    for library, name in (("libasan", "AddressSanitizer"), ("libtsan", "ThreadSanitizer")):
        if library in maps:
            return name
    return None


def skip_if_sanitized(pid):
    """Skips a test of resident memory when the process runs under a sanitizer, naming it."""
    __tracebackhide__ = True  # the skip is told at the test that asked
    import pytest  # here alone: the benches use this file without it
    name = sanitized(pid)
    if name:
        pytest.skip(f"{name} keeps far more memory resident than the build it checks")


def log_fields(log, message):
    """The fields of the first line of a server's log that says `message` (a DEBUG start line such as "descriptor
    budget", with SPDLOG_LEVEL=debug), as {name: text}: the figures the server derived from the machine."""
    for line in log.splitlines():
        _, found, fields = line.partition(f" {message} ")
        if found:
            return dict(re.findall(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)', fields))
    raise AssertionError(f"no log line says {message!r}:\n{log}")


def tool_text(response):
    """The one text item of a successful tools/call response."""
    result = response["result"]
    assert result["isError"] is False
    assert len(result["content"]) == 1 and result["content"][0]["type"] == "text"
    return result["content"][0]["text"]


def nested(depth, closed=True):
    """JSON text of `depth` arrays inside each other (only the openings when not `closed`)."""
    return "[" * depth + ("]" * depth if closed else "")


def ping_nested(depth, closed=True, rid=7):
    """A ping whose whole message nests `depth` levels: the envelope and params take two of them."""
    return '{"jsonrpc":"2.0","id":%d,"method":"ping","params":{"deep":%s}}' % (rid, nested(depth - 2, closed))


# Nesting at the bound and past it: one level over, far over, and far over without an end.
DEEP_CASES = [(129, True), (100_000, True), (2_000_000, False)]
