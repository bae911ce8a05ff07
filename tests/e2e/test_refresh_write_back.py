"""New tokens, once the token endpoint has answered, reach keys.json whatever becomes of the call: a call cancelled
while its token request is under way ends at once without an answer, its refresh still writes the tokens, serving
ends only after that write, and the next call sends no token request; a keys.json that another writer leaves broken
during the request is written from the copy read before it, with a warning that names the file. Where keys.json
cannot take them (past the file size limit, a full file system, no right to write, a folder in its place) the call
succeeds all the same, and the process keeps the new login for later calls, which try the write again; where no
thread can be made for the exchange, the call's own thread runs it. The process ends only once the exchange's
thread is gone, not once its work is, so that OpenSSL's exit handler never frees that thread's state a second time;
an exchange still running when that wait is over leaves the process without any exit handler running under it."""
import contextlib
import json
import os
import shutil
import signal
import tempfile
import time
import uuid

import pytest

from call_clients import Stdio, call_message, open_session
from fake_forgejo import FakeForgejo
from harness import BIN, StdioClient, built_sanitizer, isolated_env, keys_path, tool_text, write_keys
from http_harness import HttpServer
from test_refresh_waits import GET_REPO, OR, TOKENS, expired_login, token_endpoint
from test_write_failures import tmpfs
from tool_calls import TOKEN, host_key

ANSWER_AFTER = 2  # seconds the token endpoint takes


def stored_login(home, forgejo):
    with open(keys_path(home), encoding="utf-8") as f:
        return json.load(f)["hosts"][host_key(forgejo)]


def cancel_the_refreshing_call(session, asked):
    """Starts call 1, whose token request `asked` records, and cancels it once that request is out; checks that the
    call ends without an answer and that the session reads on."""
    session.start(call_message(1, "get_repo", OR))
    deadline = time.monotonic() + 10
    while not asked and time.monotonic() < deadline:
        time.sleep(0.01)
    assert asked, "no token request"
    session.cancel(1)
    assert session.ping(9) == {"jsonrpc": "2.0", "id": 9, "result": {}}
    assert session.unanswered(1)


def after_a_cancelled_refresh(home, transport, then, env=None):
    """Cancels call 1 of a session once its token request (answered after ANSWER_AFTER seconds) has reached the
    endpoint, checking that the call ended without an answer before the endpoint answered and that the session reads
    on; then runs `then(session, home, forgejo)`. Checks that one token request was sent and its tokens are in
    keys.json; gives what `then` gave and the API requests. `env`: what the server's environment has besides."""
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        asked = token_endpoint(forgejo, lambda req: (time.sleep(ANSWER_AFTER), (200, {}, TOKENS))[1])
        expired_login(home, forgejo)
        session = open_session(transport, home, forgejo, env=env)
        try:
            cancel_the_refreshing_call(session, asked)
            assert not [r for r in forgejo.requests if r.path == "/login/oauth/access_token"], "waited for the answer"
            outcome = then(session, home, forgejo)
        finally:
            session.close()
        api = forgejo.api_requests()
    assert len(asked) == 1
    login = stored_login(home, forgejo)
    assert (login["token"], login["refresh_token"]) == ("fresh", "next")
    return outcome, api


def next_call(session, home, forgejo):
    """Call 2, once keys.json holds the new tokens."""
    deadline = time.monotonic() + ANSWER_AFTER + 10
    while stored_login(home, forgejo)["token"] != "fresh" and time.monotonic() < deadline:
        time.sleep(0.05)
    session.start(call_message(2, "get_repo", OR))
    return json.loads(tool_text(session.answer(2)))


def end_serving(session, home=None, forgejo=None):
    """End of input over stdio, SIGINT over HTTP; gives the exit status and standard error."""
    if isinstance(session, Stdio):
        return session.client.close(timeout=ANSWER_AFTER + 20)
    return session.server.signal(timeout=ANSWER_AFTER + 20)


def malloc_debug_library():
    """glibc's malloc debugging library beside the C library this test runs on (glibc 2.34 on: the checking needs
    it preloaded), or None where there is none (earlier glibc checks without it)."""
    with open("/proc/self/maps") as f:
        libc = next((line.split()[-1] for line in f if "/libc.so" in line or "/libc-" in line), None)
    found = libc and os.path.join(os.path.dirname(libc), "libc_malloc_debug.so.0")
    return found if found and os.path.isfile(found) else None


# What the preloaded library says as libcrypto's exit handler has run, when no other thread holds its state then.
EXIT_ORDER_FORCED = "crypto_exit_order: libcrypto's exit handler has run, with 0 other threads holding its thread state"


def exit_order_forced():
    """The environment that holds libcrypto's thread-exit destructors back until its exit handler has run (the order
    a thread still ending as the process exits meets), with glibc checking every free."""
    name = built_sanitizer()
    if name:
        pytest.skip(f"{name} replaces the allocator whose checking this needs")
    library = os.environ.get("TARNWICK_CRYPTO_EXIT_ORDER") or os.path.join(
        os.path.dirname(os.path.abspath(BIN)), "..", "tests", "preload", "libcrypto_exit_order.so")
    if not os.path.isfile(library):
        pytest.skip(f"no {library}: build the tests' preload library")
    preload = [path for path in (malloc_debug_library(), library) if path]
    return {"LD_PRELOAD": ":".join(preload), "GLIBC_TUNABLES": "glibc.malloc.check=3", "MALLOC_CHECK_": "3"}


@pytest.mark.parametrize("transport", ["stdio", "http"])
def test_a_cancelled_refresh_writes_its_tokens_and_the_next_call_uses_them(tmp_path, transport):
    repo, api = after_a_cancelled_refresh(tmp_path, transport, next_call)
    assert repo["id"] == 1
    assert [r.header("Authorization") for r in api] == ["token fresh"]


@pytest.mark.parametrize("transport", ["stdio", "http"])
def test_serving_ends_after_a_cancelled_refresh_wrote_its_tokens(tmp_path, transport):
    """Ended right after the cancellation, the process exits with status 0 once the tokens are in keys.json."""
    (status, stderr), _ = after_a_cancelled_refresh(tmp_path, transport, end_serving)
    assert status == 0, stderr


@pytest.mark.parametrize("transport", ["stdio", "http"])
def test_serving_ends_after_the_thread_of_a_cancelled_refresh_is_gone(tmp_path, transport):
    """With the exchange thread's OpenSSL state freed as late as it can be, after OpenSSL's exit handler, had the
    process not waited for that thread: no thread but the main one holds OpenSSL state as the handler runs (the pool's,
    the event loops' and the exchange's all gone), and the process exits with status 0, glibc finding no second
    free."""
    (status, stderr), _ = after_a_cancelled_refresh(tmp_path, transport, end_serving, env=exit_order_forced())
    assert status == 0, stderr
    assert EXIT_ORDER_FORCED in stderr, stderr


REFRESH_WAIT = 35  # seconds the end of serving waits for a refresh
ABANDONED = "the process ends with a token refresh still under way"


STALLED = "stall_fsync: an fsync waits for the gate to open"


def write_back_stalled(gate):
    """What the server's environment has besides so that its write-back of keys.json waits, as on a disk that takes
    no write, while the file `gate` exists: the preloaded library that holds such an fsync, after any others."""
    library = os.environ.get("TARNWICK_STALL_FSYNC_LIBRARY") or os.path.join(
        os.path.dirname(os.path.abspath(BIN)), "..", "tests", "preload", "libstall_fsync.so")
    if not os.path.isfile(library):
        pytest.skip(f"no {library}: build the tests' preload library")
    return {"TARNWICK_STALL_FSYNC": "keys.json", "TARNWICK_STALL_GATE": str(gate), "LD_PRELOAD": library}


def test_serving_ends_once_its_wait_for_a_hung_refresh_is_over_and_that_refresh_then_harms_nothing(tmp_path):
    """The write-back of the refreshed tokens waits on a disk that takes nothing (its fsync held until the test lets
    it go): the end of serving waits for the refresh no longer than its bound, then warns and exits with status 0,
    running no exit handler under the exchange, which the disk taking the write right then sets going again (glibc
    finds no second free, the order forced as above)."""
    env = exit_order_forced()
    gate = tmp_path / "gate"
    gate.touch()
    stalled = write_back_stalled(gate)
    env = {**env, **stalled, "LD_PRELOAD": f"{env['LD_PRELOAD']}:{stalled['LD_PRELOAD']}"}

    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        asked = token_endpoint(forgejo, lambda req: (200, {}, TOKENS))
        expired_login(tmp_path, forgejo)
        session = open_session("http", tmp_path, forgejo, env=env)
        server = session.server
        try:
            cancel_the_refreshing_call(session, asked)
            server.wait_for_log(STALLED, timeout=20)
            server.proc.send_signal(signal.SIGINT)
            server.wait_for_log(ABANDONED, timeout=REFRESH_WAIT + 30)
            gate.unlink()
            status = server.proc.wait(timeout=20)
        finally:
            with contextlib.suppress(FileNotFoundError):
                gate.unlink()
            session.close()
    assert status == 0, server.stderr()


def test_keys_json_broken_during_the_token_request_is_written_from_the_copy_read_before(tmp_path):
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        def answer(req):
            with open(keys_path(tmp_path), encoding="utf-8") as f:
                text = f.read()
            with open(keys_path(tmp_path), "w", encoding="utf-8") as f:
                f.write(text[:text.index('"r1"') + 2])  # another writer half-way through the file
            return 200, {}, TOKENS

        asked = token_endpoint(forgejo, answer)
        before = json.loads(expired_login(tmp_path, forgejo))
        with StdioClient(isolated_env(tmp_path, forgejo_host=forgejo.url)) as client:
            assert json.loads(tool_text(client.call_tool("get_repo", OR)))["id"] == 1
            assert json.loads(tool_text(client.call_tool("get_repo", OR)))["id"] == 1
            _, stderr = client.close()
        api = forgejo.api_requests()
    assert len(asked) == 1
    assert [r.header("Authorization") for r in api] == ["token fresh"] * 2
    with open(keys_path(tmp_path), encoding="utf-8") as f:
        stored = json.load(f)
    login = stored["hosts"][host_key(forgejo)]
    assert (login["token"], login["refresh_token"]) == ("fresh", "next")
    assert stored["hosts"]["elsewhere.example"] == before["hosts"]["elsewhere.example"]
    warnings = [line for line in stderr.splitlines() if "could not be read again" in line]
    assert len(warnings) == 1, stderr
    assert "WARN" in warnings[0] and json.dumps(keys_path(tmp_path)) in warnings[0]
    assert "EOF while parsing a string" in warnings[0]


NOBODY = 65534
KEPT = "so the new login is kept in memory only until the process ends"


def refused_as_nobody(home):
    """What runs the server so that the system refuses it what `home` denies: as root, who may do anything, the
    command that serves as nobody, to whom everything in `home` is then given; otherwise none. Skips where root has
    no such command."""
    if os.geteuid() != 0:
        return ()
    if shutil.which("setpriv") is None:
        pytest.skip("running as root without setpriv, so no refusal can be provoked")
    os.makedirs(os.path.join(home, "tmp"), exist_ok=True)
    for folder, _, files in os.walk(home):
        for name in [folder, *(os.path.join(folder, f) for f in files)]:
            os.chown(name, NOBODY, NOBODY)
    return ("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--")


class Cause:
    """What keeps keys.json from taking the new tokens, set up in `home` (with an expired login) before the server
    starts, and undone on leaving the block. `mended`: undone between the two calls, so the second writes the kept
    login; `reason`: the system's text for the failed write."""

    def __init__(self, home, name, forgejo):
        self.home, self.name, self.forgejo = home, name, forgejo
        self.folder = os.path.dirname(keys_path(home))
        self.prefix, self.fsize, self.mended, self.swapped = (), None, name == "directory", False
        self.undo = contextlib.ExitStack()

    def __enter__(self):
        with self.undo:
            self.reason = self.set_up()
            self.undo = self.undo.pop_all()
        return self

    def __exit__(self, *exc):
        self.undo.close()

    def set_up(self):
        if self.name == "full_file_system":
            self.undo.enter_context(tmpfs(self.folder, 16 * 1024))
        self.before = expired_login(self.home, self.forgejo)
        if self.name == "file_size_limit":
            self.fsize = len(self.before) // 2
            return "File too large (os error 27)"
        if self.name == "full_file_system":
            filler = os.path.join(self.folder, "filler")
            self.undo.callback(os.remove, filler)
            fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
            try:
                while os.write(fd, b"x" * 4096):
                    pass
            except OSError:
                pass
            finally:
                os.close(fd)
            return "No space left on device (os error 28)"
        if self.name == "no_right_to_write":
            open(self.folder + "/keys.json.lock", "w").close()  # made by earlier refreshes
            self.prefix = refused_as_nobody(self.home)
            os.chmod(self.folder, 0o500)
            self.undo.callback(os.chmod, self.folder, 0o700)
            return "Permission denied (os error 13)"
        return "Is a directory (os error 21)"

    def during_the_token_request(self):
        if self.name == "directory" and not self.swapped:  # another writer puts a folder in its place
            self.swapped = True
            os.rename(keys_path(self.home), keys_path(self.home) + ".aside")
            os.mkdir(keys_path(self.home))

    def between_the_calls(self):
        if self.mended:
            os.rmdir(keys_path(self.home))
            os.rename(keys_path(self.home) + ".aside", keys_path(self.home))


def two_calls(transport, home, forgejo, cause):
    """Two get_repo calls one after the other; gives their answers and the server's standard error."""
    if transport == "stdio":
        limit = ("prlimit", f"--fsize={cause.fsize}") if cause.fsize else ()
        with StdioClient(isolated_env(home, forgejo_host=forgejo.url), prefix=(*limit, *cause.prefix)) as client:
            first = client.call_tool("get_repo", OR)
            cause.between_the_calls()
            second = client.call_tool("get_repo", OR)
            status, stderr = client.close()
    else:
        with HttpServer(home, forgejo_host=forgejo.url, fsize=cause.fsize, prefix=cause.prefix) as server:
            assert server.started, server.stderr()
            session, _ = server.initialize()
            first = server.call("tools/call", GET_REPO, session)
            cause.between_the_calls()
            second = server.call("tools/call", GET_REPO, session, rid=2)
            status, stderr = server.signal()
    assert status == 0, stderr
    return [first, second], stderr


@pytest.fixture
def home():
    """A folder every user may enter, as the server may run as nobody (pytest's own are private to root)."""
    folder = tempfile.mkdtemp(prefix="tarnwick-keep-")
    os.chmod(folder, 0o755)
    yield os.path.join(folder, "home")
    shutil.rmtree(folder)


@pytest.mark.parametrize("transport", ["stdio", "http"])
@pytest.mark.parametrize("name", ["file_size_limit", "full_file_system", "no_right_to_write", "directory"])
def test_new_tokens_that_keys_json_cannot_take_serve_the_process_and_the_spent_one_goes_out_once(home, transport,
                                                                                                name):
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        with Cause(home, name, forgejo) as cause:
            asked = token_endpoint(forgejo, lambda req: (cause.during_the_token_request(), (200, {}, TOKENS))[1])
            answers, stderr = two_calls(transport, home, forgejo, cause)
            with open(keys_path(home), encoding="utf-8") as f:
                stored = f.read()
            left = sorted(set(os.listdir(cause.folder)) - {"filler"})
        api = forgejo.api_requests()
    assert [a.get("error") for a in answers] == [None, None], stderr
    assert [json.loads(tool_text(a))["id"] for a in answers] == [1, 1]
    assert [r.json()["refresh_token"] for r in asked] == ["r1"]
    assert [r.header("Authorization") for r in api] == ["token fresh"] * 2
    warnings = [line for line in stderr.splitlines() if KEPT in line]
    assert len(warnings) == 1, stderr
    assert "WARN" in warnings[0] and json.dumps(keys_path(home)) in warnings[0] and cause.reason in warnings[0]
    assert "could not be read again" not in stderr  # nothing was written from the copy
    login = json.loads(stored)["hosts"][host_key(forgejo)]
    if cause.mended:
        assert (login["token"], login["refresh_token"]) == ("fresh", "next")
        assert "keys.json now holds the login that was kept in memory" in stderr
    else:
        assert stored == cause.before
    assert left == ["keys.json", "keys.json.lock"]


def cgroup_of(pid):
    """The pids cgroup hierarchy's folder and the folder in it that holds `pid`; skips where there is none."""
    with open(f"/proc/{pid}/cgroup") as f:
        lines = [line.rstrip("\n").split(":", 2) for line in f]
    for _, controllers, path in lines:
        if "pids" in controllers.split(",") and os.path.isdir("/sys/fs/cgroup/pids"):
            return "/sys/fs/cgroup/pids", path
    try:
        with open("/sys/fs/cgroup/cgroup.subtree_control") as f:
            if "pids" in f.read().split():
                return "/sys/fs/cgroup", next(path for number, _, path in lines if number == "0")
    except (OSError, StopIteration):
        pass
    pytest.skip("no pids cgroup controller here")


@contextlib.contextmanager
def no_thread_to_spare(pid):
    """Holds process `pid` to the threads it has, in a pids cgroup of its own, for the block; skips where no such
    cgroup can be made."""
    root, origin = cgroup_of(pid)
    group = os.path.join(root, f"tarnwick-e2e-{uuid.uuid4().hex[:12]}")
    try:
        os.mkdir(group)
    except OSError as exc:
        pytest.skip(f"cannot make a pids cgroup here: {exc}")
    try:
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write(str(pid))
        with open(os.path.join(group, "pids.current")) as f:
            current = f.read().strip()
        with open(os.path.join(group, "pids.max"), "w") as f:
            f.write(current)
        yield
    finally:
        with open(os.path.join(root + origin, "cgroup.procs"), "w") as f:
            f.write(str(pid))
        os.rmdir(group)


@pytest.mark.parametrize("transport", ["stdio", "http"])
def test_a_refresh_with_no_thread_to_spare_runs_its_exchange_on_the_calls_own(tmp_path, transport):
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        asked = token_endpoint(forgejo, lambda req: (200, {}, TOKENS))
        write_keys(tmp_path, {"hosts": {host_key(forgejo): {"type": "Application", "name": "e2e", "token": TOKEN}}})
        session = open_session(transport, tmp_path, forgejo)
        try:
            session.start(call_message(1, "get_repo", OR))  # makes the threads that a call takes
            tool_text(session.answer(1))
            expired_login(tmp_path, forgejo)
            pid = (session.client if isinstance(session, Stdio) else session.server).proc.pid
            with no_thread_to_spare(pid):
                session.start(call_message(2, "get_repo", OR))
                answer = session.answer(2)
        finally:
            session.close()
        api = forgejo.api_requests()
    assert "error" not in answer, answer
    assert json.loads(tool_text(answer))["id"] == 1
    assert len(asked) == 1
    assert [r.header("Authorization") for r in api] == [f"token {TOKEN}", "token fresh"]
    login = stored_login(tmp_path, forgejo)
    assert (login["token"], login["refresh_token"]) == ("fresh", "next")
