"""Where keys.json.lock cannot be had (a lock file that a run through sudo left, root's and 0600), the processes of the
server still take turns to refresh, through a lock of the user's own in its place (in the user's runtime folder,
else in a folder of the user's own in the temporary folder): two servers that refresh the logins of two hosts at
once both keep their new logins, and two that refresh one login with rotating refresh tokens send one token
request, the second using the login the first wrote.

Each round holds the token answers at a gate in the fake Forgejo and lets them go together: once every server has
sent its token request, or once every server has the lock of its own open (one holds it with its request held at
the gate, the others wait for it), so that the test decides nothing by timing."""
import contextlib
import json
import os
import threading
import time

import pytest

from call_clients import call_message
from fake_forgejo import FakeForgejo
from harness import StdioClient, isolated_env, keys_path, tool_text, write_keys
from test_refresh_waits import OR
from test_refresh_write_back import NOBODY, home, refused_as_nobody  # noqa: F401 (home is a fixture)
from tool_calls import host_key

UNAVAILABLE = "keys.json.lock cannot be made or opened"
KEL_DOES_NOT = "the companion tool `kel` does not take that lock"
SPENT = "refresh token is invalid or was spent"
OWN_LOCK_PREFIX = "tarnwick-keys-"
ROUNDS = 10
GATE_LIMIT = 20  # seconds a held answer waits before the gate gives up, which fails the round


def lock_path(home):
    return keys_path(home) + ".lock"


class Gate:
    """Holds the token answers of a round until every one of `servers` has sent its token request or has a lock file
    of its own open, then lets every held one go at once; later requests of the round pass straight through."""

    def __init__(self, servers):
        self.servers = servers  # the servers' process ids
        self.changed = threading.Condition()
        self.arrived = 0
        self.open = False
        self.opened_by = []    # per round: "every request", "the lock of its own" or "time"
        self.locks_seen = set()

    def next_round(self):
        with self.changed:
            self.arrived, self.open = 0, False

    def own_locks_open(self, pid):
        found = set()
        with contextlib.suppress(OSError):
            for fd in os.listdir(f"/proc/{pid}/fd"):
                with contextlib.suppress(OSError):
                    target = os.readlink(f"/proc/{pid}/fd/{fd}").removesuffix(" (deleted)")
                    if os.path.basename(target).startswith(OWN_LOCK_PREFIX):
                        found.add(target)
        self.locks_seen |= found
        return bool(found)

    def hold(self):
        with self.changed:
            self.arrived += 1
            self.changed.notify_all()
            deadline = time.monotonic() + GATE_LIMIT
            while not self.open:
                if self.arrived >= len(self.servers):
                    self.opened_by.append("every request")
                elif all([self.own_locks_open(pid) for pid in self.servers]):
                    self.opened_by.append("the lock of its own")
                elif time.monotonic() > deadline:
                    self.opened_by.append("time")
                else:
                    self.changed.wait(0.005)
                    continue
                self.open = True
                self.changed.notify_all()


class RotatingTokens:
    """A token endpoint that spends each refresh token it takes: the answer gives a new one, and a refresh token sent
    again is refused as Forgejo refuses it. Every answer waits at `gate` first."""

    def __init__(self, forgejo, name, gate, expires_in):
        self.name, self.gate, self.expires_in = name, gate, expires_in
        self.current, self.issued, self.asked = f"{name}-r0", 0, []
        self.lock = threading.Lock()
        forgejo.route("POST", "/login/oauth/access_token", answer=self.answer)

    def answer(self, req):
        self.gate.hold()
        with self.lock:
            self.asked.append(req)
            if req.json()["refresh_token"] != self.current:
                return 400, {}, {"error": "invalid_grant", "error_description": SPENT}
            self.issued += 1
            self.current = f"{self.name}-r{self.issued}"
            return 200, {}, {"access_token": self.access(), "refresh_token": self.current, "token_type": "bearer",
                             "expires_in": self.expires_in}

    def access(self):
        return f"{self.name}-a{self.issued}"


def expired(tokens):
    return {"type": "OAuth", "name": tokens.name, "token": tokens.access(), "refresh_token": tokens.current,
            "expires_at": [2020, 1, 0, 0, 0, 0, 0, 0, 0]}


def write_expired(home, endpoints):
    """keys.json with an expired login for each (fake Forgejo, tokens), holding its endpoint's current tokens."""
    write_keys(home, {"hosts": {host_key(forgejo): expired(tokens) for forgejo, tokens in endpoints}})


def client_ids(home, forgejos):
    folder = os.path.join(str(home), ".config", "keltool")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "client_ids"), "w") as f:
        for forgejo in forgejos:
            f.write(f"{host_key(forgejo)} 00000000-0000-4000-8000-000000000000\n")


def lock_file_left_by_sudo(home):
    """Makes keys.json.lock one the server cannot open; gives what runs the server and the uid it runs as."""
    open(lock_path(home), "w").close()
    prefix = refused_as_nobody(home)
    if prefix:
        os.chown(lock_path(home), 0, 0)
        os.chmod(lock_path(home), 0o600)
        return prefix, NOBODY
    os.chmod(lock_path(home), 0)
    return prefix, os.geteuid()


def runtime_folder_of(uid):
    """/run/user/<uid> where it is a folder of that user's that no one else may write, as the server takes it when
    $XDG_RUNTIME_DIR is unset."""
    with contextlib.suppress(OSError):
        info = os.lstat(f"/run/user/{uid}")
        if os.path.isdir(f"/run/user/{uid}") and info.st_uid == uid and not info.st_mode & 0o022:
            return f"/run/user/{uid}"
    return None


def expected_lock_folder(home, place, uid):
    if place == "runtime_folder":
        return os.path.join(str(home), "run")
    return runtime_folder_of(uid) or os.path.join(str(home), "tmp", f"tarnwick-{uid}")


def place_env(home, place):
    """The server's environment for `place`, the folder of the lock of its own: a runtime folder made for the test,
    or none, so that the temporary folder serves."""
    if place != "runtime_folder":
        return {}
    folder = os.path.join(str(home), "run")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    return {"XDG_RUNTIME_DIR": folder}


@contextlib.contextmanager
def servers(home, forgejos, prefix, extra):
    """One stdio server for each of `forgejos`, all with `home`'s keys.json."""
    with contextlib.ExitStack() as stack:
        clients = [stack.enter_context(StdioClient(isolated_env(home, extra, forgejo_host=f.url), prefix=prefix))
                   for f in forgejos]
        yield clients


def call_at_once(clients, rid):
    """get_repo on every server at once; gives the answers, in the servers' order."""
    for client in clients:
        client.send(call_message(rid, "get_repo", OR))
    return [client.read(timeout=60) for client in clients]


def stored(home):
    with open(keys_path(home), encoding="utf-8") as f:
        return json.load(f)["hosts"]


def check_the_warning_and_the_lock(home, stderrs, gate, place, uid):
    for stderr in stderrs:
        warnings = [line for line in stderr.splitlines() if UNAVAILABLE in line]
        assert len(warnings) == 1, stderr
        assert "WARN" in warnings[0] and KEL_DOES_NOT in warnings[0] and "own_lock=" in warnings[0], stderr
        assert "own_error" not in warnings[0], stderr
    folder = expected_lock_folder(home, place, uid)
    assert gate.locks_seen and {os.path.dirname(p) for p in gate.locks_seen} == {folder}, gate.locks_seen
    info = os.lstat(folder)
    assert info.st_uid == uid
    if place == "temporary_folder" and not runtime_folder_of(uid):
        assert info.st_mode & 0o777 == 0o700, oct(info.st_mode)
    assert not [n for n in os.listdir(folder) if n.startswith(OWN_LOCK_PREFIX)], "a lock file was left behind"


@pytest.mark.parametrize("place", ["runtime_folder", "temporary_folder"])
def test_two_servers_that_refresh_two_hosts_at_once_keep_both_new_logins(home, place):
    """ROUNDS rounds, each with both logins expired and one call on each server at once: 2 * ROUNDS new logins,
    none lost, and each server's next call sends the refresh token its last one got."""
    with FakeForgejo() as one, FakeForgejo() as two:
        for forgejo in (one, two):
            forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        gate = Gate([])
        endpoints = [(one, RotatingTokens(one, "one", gate, 60)), (two, RotatingTokens(two, "two", gate, 60))]
        write_expired(home, endpoints)
        client_ids(home, [one, two])
        extra = place_env(home, place)
        prefix, uid = lock_file_left_by_sudo(home)
        lost, failed = [], []
        with servers(home, [one, two], prefix, extra) as clients:
            gate.servers = [c.proc.pid for c in clients]
            for round_ in range(ROUNDS):
                gate.next_round()
                answers = call_at_once(clients, 100 + round_)
                failed += [(round_, a["error"]) for a in answers if "error" in a]
                hosts = stored(home)
                for forgejo, tokens in endpoints:
                    if hosts[host_key(forgejo)]["refresh_token"] != tokens.current:
                        lost.append((round_, tokens.name))
            stderrs = [client.close()[1] for client in clients]
        api = {name: [r.header("Authorization") for r in f.api_requests()] for name, f in (("one", one), ("two", two))}
    assert lost == [], f"new logins lost: {lost}; {stderrs}"
    assert failed == [], stderrs
    assert "time" not in gate.opened_by, gate.opened_by
    for forgejo, tokens in endpoints:
        assert tokens.issued == ROUNDS
        assert [r.json()["refresh_token"] for r in tokens.asked] == [f"{tokens.name}-r{n}" for n in range(ROUNDS)]
        assert api[tokens.name] == [f"token {tokens.name}-a{n}" for n in range(1, ROUNDS + 1)]
    check_the_warning_and_the_lock(home, stderrs, gate, place, uid)


@pytest.mark.parametrize("place", ["runtime_folder", "temporary_folder"])
def test_two_servers_that_refresh_one_login_at_once_send_one_token_request(home, place):
    """ROUNDS rounds, each with the login expired again and one call on each server at once: every call succeeds,
    the one that comes second sending no token request and using the login the first wrote."""
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        gate = Gate([])
        tokens = RotatingTokens(forgejo, "one", gate, 3600)
        write_expired(home, [(forgejo, tokens)])
        client_ids(home, [forgejo])
        extra = place_env(home, place)
        prefix, uid = lock_file_left_by_sudo(home)
        failed, asked, ids = [], [], []
        with servers(home, [forgejo, forgejo], prefix, extra) as clients:
            gate.servers = [c.proc.pid for c in clients]
            for round_ in range(ROUNDS):
                gate.next_round()
                write_expired(home, [(forgejo, tokens)])  # in place: the file stays the server user's
                before = len(tokens.asked)
                answers = call_at_once(clients, 100 + round_)
                failed += [(round_, a["error"]) for a in answers if "error" in a]
                asked.append(len(tokens.asked) - before)
                ids += [json.loads(tool_text(a))["id"] for a in answers if "error" not in a]
            stderrs = [client.close()[1] for client in clients]
        api = [r.header("Authorization") for r in forgejo.api_requests()]
    assert failed == [], stderrs
    assert ids == [1] * 2 * ROUNDS
    assert asked == [1] * ROUNDS, stderrs
    assert gate.opened_by == ["the lock of its own"] * ROUNDS
    assert tokens.issued == ROUNDS
    assert api == [f"token one-a{n}" for n in range(1, ROUNDS + 1) for _ in range(2)]
    assert stored(home)[host_key(forgejo)]["refresh_token"] == tokens.current
    check_the_warning_and_the_lock(home, stderrs, gate, place, uid)


def test_where_the_lock_of_its_own_cannot_be_had_either_the_refresh_goes_on_without_a_lock(home):
    """A link in the place of the folder of the user's own in the temporary folder (one another user may have put
    there) is not followed: the refresh goes on without a lock, and the warning names that lock and why."""
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        gate = Gate([])
        gate.open = True  # one server: nothing to hold
        tokens = RotatingTokens(forgejo, "one", gate, 3600)
        write_expired(home, [(forgejo, tokens)])
        client_ids(home, [forgejo])
        prefix, uid = lock_file_left_by_sudo(home)
        if runtime_folder_of(uid):
            pytest.skip(f"/run/user/{uid} serves here in place of the temporary folder")
        elsewhere = os.path.join(str(home), "elsewhere")
        os.mkdir(elsewhere)
        os.chmod(elsewhere, 0o777)
        own = os.path.join(str(home), "tmp", f"tarnwick-{uid}")
        os.symlink(elsewhere, own)
        with StdioClient(isolated_env(home, forgejo_host=forgejo.url), prefix=prefix) as client:
            answer = client.call_tool("get_repo", OR)
            status, stderr = client.close()
    assert status == 0, stderr
    assert json.loads(tool_text(answer))["id"] == 1, stderr
    assert tokens.issued == 1
    warnings = [line for line in stderr.splitlines() if UNAVAILABLE in line]
    assert len(warnings) == 1, stderr
    assert "nor can the lock of this user's own" in warnings[0], stderr
    assert f'own_error="{own}: a link stands there, which is not followed"' in warnings[0], stderr
    assert os.listdir(elsewhere) == []
