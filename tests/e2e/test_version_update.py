"""`version update` against a fake registry, always on a private copy of the binary."""
import os
import re
import shutil
import signal
import subprocess
import tempfile

import pytest

from fake_registry import (ARTIFACT, BROKEN_BUILD, NEW_BUILD, NEW_LONG_VERSION, FakeRegistry, http_date,
                           identity, install_copy, read_bytes, run_copy, sha256_hex)
from harness import BIN, isolated_env


@pytest.fixture
def setup(tmp_path):
    long_version, built = identity(tmp_path)
    exe = install_copy(tmp_path / "bin")
    with FakeRegistry() as registry:
        yield registry, exe, long_version, built, tmp_path
    shutil.rmtree(tmp_path / "bin")  # copies of the binary are large; pytest keeps old temporary folders


def folder_of(exe):
    return sorted(os.listdir(os.path.dirname(exe)))


def assert_untouched(exe):
    assert read_bytes(exe) == read_bytes(BIN)
    assert folder_of(exe) == ["tarnwick"]


def assert_installed(exe, out, long_version, registry):
    assert out == ("Updating from %s\nUpdated %s\n  from: %s\n  to:   %s\n"
                   % (registry.url(ARTIFACT), exe, long_version, NEW_LONG_VERSION))
    assert read_bytes(exe) == NEW_BUILD
    assert os.stat(exe).st_mode & 0o777 == 0o755
    assert folder_of(exe) == ["tarnwick"]  # no staging file, no kept build, no probe


def test_newer_build_is_verified_and_installed(setup):
    registry, exe, long_version, built, home = setup
    registry.publish(ARTIFACT, NEW_BUILD, last_modified=http_date(built, 1))
    status, out, err = run_copy(exe, ["version", "update", "--url", registry.base], home)
    assert status == 0, err
    assert_installed(exe, out, long_version, registry)
    assert [m for m, _ in registry.requests] == ["HEAD", "GET", "GET"]
    assert registry.seen("GET", ARTIFACT + ".sha256")


def test_same_date_is_up_to_date_unless_forced(setup):
    registry, exe, long_version, built, home = setup
    registry.publish(ARTIFACT, NEW_BUILD, last_modified=http_date(built))
    status, out, err = run_copy(exe, ["version", "update", "--url", registry.base], home)
    assert status == 0, err
    assert out == ("Updating from %s\nAlready up to date (built %s). Pass `--force` to reinstall anyway.\n"
                   % (registry.url(ARTIFACT), built))
    assert not registry.seen("GET", ARTIFACT)
    assert_untouched(exe)

    registry.requests.clear()
    status, out, err = run_copy(exe, ["version", "update", "--force", "--url", registry.base], home)
    assert status == 0, err
    assert_installed(exe, out, long_version, registry)
    assert not registry.seen("HEAD", ARTIFACT)


@pytest.mark.parametrize("head", [
    {"status": 405}, {"status": 500}, {"status": 200},
    {"status": 200, "headers": {"Last-Modified": "2999-01-01T00:00:00Z"}},
], ids=["405", "500", "no-last-modified", "rfc3339-date"])
def test_undetermined_freshness_still_downloads(setup, head):
    registry, exe, long_version, built, home = setup
    registry.publish(ARTIFACT, NEW_BUILD)
    registry.answer(ARTIFACT, head["status"], headers=head.get("headers"), head_only=True)
    status, out, err = run_copy(exe, ["version", "update", "--url", registry.base], home)
    assert status == 0, err
    assert_installed(exe, out, long_version, registry)


@pytest.mark.parametrize("flags", [["--dry-run"], ["--dry-run", "--force"]])
def test_dry_run_sends_nothing_and_changes_nothing(setup, flags):
    registry, exe, _, _, home = setup
    registry.publish(ARTIFACT, NEW_BUILD)
    status, out, err = run_copy(exe, ["version", "update", *flags, "--url", registry.base + "///"], home)
    assert status == 0, err
    assert out == ("Updating from %s\n(dry-run) would download and replace the running binary\n"
                   % registry.url(ARTIFACT))
    assert registry.requests == []
    assert_untouched(exe)


@pytest.mark.parametrize("url", ["", "   "])
def test_blank_url_means_the_builtin_registry(setup, url):
    _, exe, _, _, home = setup
    status, out, err = run_copy(exe, ["version", "update", "--dry-run", "--url", url], home)
    _, plain, _ = run_copy(exe, ["version", "update", "--dry-run"], home)
    assert status == 0, err
    assert out == plain and out.startswith("Updating from ")


def test_url_is_not_trimmed(setup):
    registry, exe, _, _, home = setup
    status, out, _ = run_copy(exe, ["version", "update", "--dry-run", "--url", " " + registry.base + "/ "], home)
    assert status == 0
    assert out.splitlines()[0] == "Updating from  %s/ /latest/%s" % (registry.base, ARTIFACT)


@pytest.mark.parametrize("layout", [
    lambda d, n: d.upper() + "\n",
    lambda d, n: "%s  %s\n" % (d, n),
    lambda d, n: "%s *%s\r\n" % (d, n),
    lambda d, n: "SHA256 (%s) = %s\n" % (n, d),
], ids=["upper-case", "gnu", "gnu-binary-crlf", "bsd"])
def test_sidecar_layouts_verify(setup, layout):
    registry, exe, long_version, _, home = setup
    registry.publish(ARTIFACT, NEW_BUILD, sidecar=layout(sha256_hex(NEW_BUILD), ARTIFACT))
    status, out, err = run_copy(exe, ["version", "update", "--force", "--url", registry.base], home)
    assert status == 0, err
    assert_installed(exe, out, long_version, registry)


OTHER = sha256_hex(b"another build")


@pytest.mark.parametrize("sidecar, message", [
    (OTHER.upper() + "  " + ARTIFACT + "\n",
     "checksum mismatch: expected {other} (from {sidecar}), got {actual}. Refusing to install. "
     "Re-run `tarnwick version update` later, or fetch the binary manually."),
    (None, "no checksum sidecar at {sidecar} (HTTP 404 Not Found); refusing to install a build that cannot "
           "be verified"),
    ("  not a digest \n", "sidecar at {sidecar} did not contain a SHA-256 digest: not a digest"),
    ("", "sidecar at {sidecar} did not contain a SHA-256 digest: "),
], ids=["mismatch", "missing", "no-digest", "empty"])
def test_unverifiable_build_is_never_installed(setup, sidecar, message):
    registry, exe, _, _, home = setup
    registry.publish(ARTIFACT, NEW_BUILD, sidecar=sidecar)
    status, out, err = run_copy(exe, ["version", "update", "--force", "--url", registry.base], home)
    assert status == 1
    expected = message.format(other=OTHER, sidecar=registry.url(ARTIFACT + ".sha256"),
                              actual=sha256_hex(NEW_BUILD))
    assert err.startswith("Error: " + expected + "\n"), err
    assert out == "Updating from %s\n" % registry.url(ARTIFACT)
    assert_untouched(exe)


def test_unreachable_sidecar_is_never_installed(setup):
    registry, exe, _, _, home = setup
    registry.publish(ARTIFACT, NEW_BUILD)
    with FakeRegistry() as gone:
        closed = gone.url(ARTIFACT + ".sha256")
    registry.answer(ARTIFACT + ".sha256", 302, headers={"Location": closed})
    status, out, err = run_copy(exe, ["version", "update", "--force", "--url", registry.base], home)
    assert status == 1
    assert err.startswith("Error: cannot fetch the checksum file %s; refusing to install a build that cannot be "
                          "verified\n\nCaused by:\n" % registry.url(ARTIFACT + ".sha256")), err
    assert out == "Updating from %s\n" % registry.url(ARTIFACT)
    assert_untouched(exe)


@pytest.mark.parametrize("answer, cause", [
    ((404, b"gone"), "HTTP status client error (404 Not Found) for url ({url})"),
    ((503, b"busy"), "HTTP status server error (503 Service Unavailable) for url ({url})"),
    ((200, b""), "empty body (HTTP 200 OK) for url ({url})"),
], ids=["404", "503", "empty-body"])
def test_failed_download_changes_nothing(setup, answer, cause):
    registry, exe, _, _, home = setup
    registry.publish(ARTIFACT, NEW_BUILD)
    registry.answer(ARTIFACT, answer[0], body=answer[1])
    status, _, err = run_copy(exe, ["version", "update", "--force", "--url", registry.base], home)
    url = registry.url(ARTIFACT)
    assert status == 1
    assert err.startswith("Error: download %s\n\nCaused by:\n    %s\n" % (url, cause.format(url=url))), err
    assert not registry.seen("GET", ARTIFACT + ".sha256")
    assert_untouched(exe)


def test_unreachable_registry_fails_the_download(setup):
    _, exe, _, _, home = setup
    with FakeRegistry() as gone:
        base = gone.base
    status, _, err = run_copy(exe, ["version", "update", "--url", base], home)
    assert status == 1
    assert err.startswith("Error: GET %s/latest/%s\n\nCaused by:\n" % (base, ARTIFACT)), err
    assert_untouched(exe)


@pytest.mark.parametrize("build, cause", [
    (BROKEN_BUILD, "{exe} --version exited with exit status: 1: boom"),
    (b"#!/bin/sh\n", "{exe} --version produced no output (expected the version banner)"),
], ids=["exit-1", "silent"])
def test_failed_smoke_test_puts_the_previous_build_back(setup, build, cause):
    registry, exe, _, _, home = setup
    registry.publish(ARTIFACT, build)
    status, _, err = run_copy(exe, ["version", "update", "--force", "--url", registry.base], home)
    assert status == 1
    assert err.startswith("Error: swap succeeded but smoke test of the new binary at %s failed; the previous "
                          "build was restored\n\nCaused by:\n    %s\n" % (exe, cause.format(exe=exe))), err
    assert_untouched(exe)
    assert os.stat(exe).st_mode & 0o777 == 0o755
    assert run_copy(exe, ["--version"], home)[0] == 0


# A new build that shows the signals it was started with ignored and blocked, as its version.
SIGNALS_BUILD = b"""#!/bin/sh
while read -r key value; do
  case $key in SigBlk:|SigIgn:) line="$line $key $value" ;; esac
done < /proc/self/status
echo "tarnwick$line"
"""


def test_new_build_starts_with_no_signal_ignored_or_blocked(setup):
    # tarnwick ignores SIGPIPE and SIGXFSZ itself; it is started here ignoring SIGHUP, as under nohup, and
    # with SIGUSR1 blocked.
    registry, exe, _, _, home = setup
    registry.publish(ARTIFACT, SIGNALS_BUILD)
    cmd = ["sh", "-c", 'trap "" HUP; exec "$@"', "sh", exe, "version", "update", "--force", "--url", registry.base]
    before = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    try:
        p = subprocess.run(cmd, env=isolated_env(home), capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
    assert p.returncode == 0, p.stderr.decode()
    shown = p.stdout.decode().splitlines()[-1]
    m = re.fullmatch(r"  to:   SigBlk: ([0-9a-f]+) SigIgn: ([0-9a-f]+)", shown)
    assert m, shown
    blocked, ignored = ({n for n in range(1, 65) if int(mask, 16) >> (n - 1) & 1} for mask in m.groups())
    # The C library ignores the two signals it keeps for itself (below SIGRTMIN) in every child it spawns.
    reserved = set(range(32, signal.SIGRTMIN))
    assert (blocked, ignored - reserved) == (set(), set())


@pytest.mark.parametrize("build", [NEW_BUILD, BROKEN_BUILD], ids=["installed", "restored"])
def test_files_beside_the_binary_are_left_alone(setup, build):
    # Names the update might pick for its own side files, already taken by the user's files.
    registry, exe, _, _, home = setup
    theirs = {name: ("kept: %s\n" % name).encode() for name in ("tarnwick.old", "tarnwick.bak", "notes")}
    for name, data in theirs.items():
        with open(os.path.join(os.path.dirname(exe), name), "wb") as f:
            f.write(data)
    registry.publish(ARTIFACT, build)
    status, _, err = run_copy(exe, ["version", "update", "--force", "--url", registry.base], home)
    assert status == (0 if build == NEW_BUILD else 1), err
    assert read_bytes(exe) == (build if build == NEW_BUILD else read_bytes(BIN))
    assert folder_of(exe) == sorted(["tarnwick", *theirs])
    for name, data in theirs.items():
        assert read_bytes(os.path.join(os.path.dirname(exe), name)) == data, name


def test_permission_denied_probe(tmp_path):
    # The probe must meet a refusal, which root never does: run as nobody where we are root.
    if os.geteuid() == 0 and shutil.which("setpriv") is None:
        pytest.skip("running as root without setpriv, so no refusal can be provoked")
    top = tempfile.mkdtemp(prefix="tarnwick-probe-")  # pytest's own folders are private to their owner
    try:
        os.chmod(top, 0o755)
        folder = os.path.join(top, "bin")
        exe = install_copy(folder)
        os.chmod(folder, 0o555)
        cmd = [exe, "version", "update", "--dry-run"]
        if os.geteuid() == 0:
            cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"] + cmd
        p = subprocess.run(cmd, capture_output=True, timeout=60, stdin=subprocess.DEVNULL,
                           env={"PATH": os.environ.get("PATH", ""), "HOME": str(tmp_path)})
    finally:
        os.chmod(os.path.join(top, "bin"), 0o755)
        shutil.rmtree(top)
    err = p.stderr.decode()
    assert p.returncode == 1, err
    assert p.stdout == b""
    assert err.startswith(
        "Error: permission denied: cannot write to %s. Re-run from an Administrator prompt, or move the binary "
        "to a directory you own (e.g. `%%USERPROFILE%%\\bin\\tarnwick.exe`).\n\nLocation:\n" % os.path.dirname(exe)), err


# What --url or the proxy setting holds of a secret (user name and password, query, fragment) never reaches the
# error report: its URLs are redacted as on every line of standard error.
@pytest.mark.parametrize("case", ["answered", "no answer", "proxy"])
def test_failures_show_no_secret(setup, case):
    registry, exe, _, _, home = setup
    with FakeRegistry() as gone:
        closed = gone.base
    env = isolated_env(home)
    if case == "proxy":
        env.update(http_proxy="socks9://proxy-user:PROXY-SECRET@127.0.0.1:9", no_proxy="", NO_PROXY="")
    scheme, rest = (closed if case == "no answer" else registry.base).split("://")
    url = f"{scheme}://user:URL-SECRET@{rest}?sig=QUERY-SECRET&BARE-SECRET#FRAGMENT-SECRET"
    p = subprocess.run([exe, "version", "update", "--force", "--url", url], env=env, capture_output=True, timeout=60,
                       stdin=subprocess.DEVNULL)
    err = p.stderr.decode()
    assert p.returncode == 1, err
    shown = f"{scheme}://{rest}?sig=REDACTED&REDACTED#REDACTED"
    first = {"answered": f"Error: download {shown}\n\nCaused by:\n    HTTP status client error (404 Not Found) for url "
                         f"({shown})\n",
             "no answer": f"Error: GET {shown}\n\nCaused by:\n   0: error sending request for url ({shown})\n",
             "proxy": f"Error: GET {shown}\n\nCaused by:\n   0: error sending request for url ({shown})\n"}[case]
    assert err.startswith(first), err
    for secret in ("user:", "SECRET"):
        assert secret not in err, err
    assert_untouched(exe)
