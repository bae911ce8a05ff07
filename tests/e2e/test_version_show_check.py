"""`version`, `version show` and `--version` print one banner; `version check` asks the built-in registry."""
import os

import pytest

from harness import isolated_env, run
from fake_registry import ARTIFACT, BANNER, install_copy, run_copy


@pytest.mark.parametrize("args", [["version"], ["version", "show"], ["--version"], ["-V"]])
def test_banner(tmp_path, args):
    status, out, err = run(args, isolated_env(tmp_path))
    assert status == 0, err
    assert BANNER.match(out), out
    assert err == ""


def test_banner_is_the_same_line_everywhere(tmp_path):
    outs = {run(args, isolated_env(tmp_path))[1] for args in (["version"], ["version", "show"], ["--version"])}
    assert len(outs) == 1


def test_check_of_unreachable_builtin_registry_fails_with_head_error(tmp_path):
    # The built-in registry is out of reach here: the dry run shows its URL, check must name it.
    exe = install_copy(tmp_path / "bin")
    status, out, _ = run_copy(exe, ["version", "update", "--dry-run"], tmp_path)
    assert status == 0
    url = out.splitlines()[0].removeprefix("Updating from ")
    assert url.endswith("/latest/" + ARTIFACT)
    os.remove(exe)

    # A proxy on a closed loopback port keeps the failure local and quick where proxies are honoured.
    env = isolated_env(tmp_path, {"https_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9",
                                  "http_proxy": "http://127.0.0.1:9", "ALL_PROXY": "http://127.0.0.1:9"})
    status, out, err = run(["version", "check"], env, timeout=120)
    assert status == 1
    assert out == ""
    assert err.startswith("Error: HEAD " + url + "\n\nCaused by:\n"), err
