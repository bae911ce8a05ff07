"""Large answers in bounded memory: an every-page listing and an answer made of many short strings peak at no more
than three times their answer (the process's own high-water mark, VmHWM), a webhook's, whose credential is
masked, at what any other answer of its shape costs, an answer too large to read whole fails before it is read, a
raw file's text once it has passed the limit, and a binary raw file of any size answers its note in little
memory."""
import json
import os
import subprocess

import pytest

from fake_forgejo import FakeForgejo, Stream
from harness import BIN, SOURCE_DIR, isolated_env, peak_kib, skip_if_sanitized, write_keys

FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures", "forgejo")


@pytest.fixture
def served(tmp_path):
    with FakeForgejo() as forgejo:
        write_keys(tmp_path, {"hosts": {f"127.0.0.1:{forgejo.port}": {
            "type": "Application", "name": "e2e", "token": "t0k3n"}}})
        yield forgejo, isolated_env(tmp_path, forgejo_host=forgejo.url)


def peak_and_answer(env, tool, arguments):
    """A fresh server's answer line to one tool call and its peak resident bytes after the call."""
    proc = subprocess.Popen([BIN, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env)
    try:
        for message in ({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "e2e", "version": "1"}}},
                        {"jsonrpc": "2.0", "method": "notifications/initialized"},
                        {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                         "params": {"name": tool, "arguments": arguments}}):
            proc.stdin.write(json.dumps(message).encode() + b"\n")
        proc.stdin.flush()
        proc.stdout.readline()
        answer = proc.stdout.readline()
        skip_if_sanitized(proc.pid)
        peak = peak_kib(proc.pid) * 1024
        return peak, answer
    finally:
        proc.kill()
        proc.wait()


def text_of(answer):
    result = json.loads(answer)["result"]
    assert result["isError"] is False, result
    return result["content"][0]["text"]


def test_an_every_page_listing_peaks_at_three_times_its_answer(served):
    forgejo, env = served
    with open(os.path.join(FIXTURES, "issue_awkward.json")) as f:
        issue = json.load(f)
    total, per_page = 8000, 50
    pages = {page: json.dumps([dict(issue, id=i, number=i, title=f"issue {i}")
                               for i in range((page - 1) * per_page, page * per_page)]).encode()
             for page in range(1, total // per_page + 1)}

    def answer(req):
        page = int(dict(p.split("=") for p in req.query.split("&") if p).get("page", "1"))
        return 200, {"X-Total-Count": str(total), "Content-Type": "application/json"}, pages.get(page, b"[]")

    forgejo.route("GET", "/api/v1/repos/o/r/issues", answer=answer)
    peak, line = peak_and_answer(env, "list_all_issues", {"owner": "o", "repo": "r"})
    assert len(json.loads(text_of(line))) == total
    assert len(line) > 20_000_000
    assert peak <= 3 * len(line), (peak, len(line))


def test_an_answer_of_short_strings_peaks_at_three_times_its_answer(served):
    forgejo, env = served
    with open(os.path.join(FIXTURES, "repository_awkward.json")) as f:
        repository = json.load(f)
    count = 2_500_000
    repository["topics"] = "@topics@"
    body = json.dumps(repository).replace('"@topics@"', "[" + ",".join(['"a"'] * count) + "]").encode()
    forgejo.route("GET", "/api/v1/repos/o/r", body=body, headers={"Content-Type": "application/json"})
    peak, line = peak_and_answer(env, "get_repo", {"owner": "o", "repo": "r"})
    assert json.loads(text_of(line))["topics"] == ["a"] * count
    assert peak <= 3 * len(line), (peak, len(line), len(body))


# A listing's text, once it outgrows its buffer, is not escaped into the answer in place: any listing, such as
# list_org_repos on the same answer, then peaks a little past twice its answer.
@pytest.mark.parametrize("tool,arguments,path,member,bound", [
    ("get_hook", {"owner": "o", "repo": "r", "id": 5}, "/api/v1/repos/o/r/hooks/5", "events", 2),
    ("get_hook", {"owner": "o", "repo": "r", "id": 5}, "/api/v1/repos/o/r/hooks/5", "metadata", 2),
    ("list_hooks", {"owner": "o", "repo": "r"}, "/api/v1/repos/o/r/hooks", "events", 2.5),
], ids=["get-events", "get-metadata", "list-events"])
def test_a_webhook_answer_costs_what_others_cost_with_its_credential_masked(served, tool, arguments, path, member,
                                                                           bound):
    forgejo, env = served
    with open(os.path.join(FIXTURES, "admin_hook.json")) as f:
        hook = json.load(f)
    count = 4_000_000
    hook[member] = "@many@"
    text = json.dumps(hook).replace('"@many@"', "[" + ",".join(['"push"'] * count) + "]")
    body = ("[" + text + "]" if tool == "list_hooks" else text).encode()
    forgejo.route("GET", path, body=body, headers={"Content-Type": "application/json"})
    peak, line = peak_and_answer(env, tool, arguments)
    shown = json.loads(text_of(line))
    shown = shown[0] if tool == "list_hooks" else shown
    assert shown[member] == ["push"] * count
    assert shown["authorization_header"] == "********"
    assert b"hook-credential" not in line
    assert peak <= bound * len(line), (peak, len(line), len(body))


def test_an_answer_past_the_limit_for_one_read_whole_fails_before_it_is_read(served):
    forgejo, env = served
    forgejo.route("GET", "/api/v1/repos/o/r", body=Stream(513 * 1024 * 1024),
                  headers={"Content-Type": "application/json"})
    peak, line = peak_and_answer(env, "get_repo", {"owner": "o", "repo": "r"})
    error = json.loads(line)["error"]
    assert error["code"] == -32603
    assert error["message"] == ("response body too large: an answer read whole may hold at most 512 MiB "
                                f"(536870912 bytes) for url ({forgejo.url}/api/v1/repos/o/r)")
    assert peak < 64 * 1024 * 1024


# Only the bytes show whether a raw file is text: an announced length past the limit is read up to it.
@pytest.mark.parametrize("chunked", [False, True], ids=["announced", "chunked"])
def test_a_text_raw_file_past_the_limit_for_one_read_whole_fails_once_past_it(served, chunked):
    forgejo, env = served
    path = "/api/v1/repos/o/r/raw/big.txt"
    size = 512 * 1024 * 1024 + (1 if not chunked else 1024 * 1024)
    forgejo.route("GET", path, body=Stream(size, chunked=chunked, text=True),
                  headers={"Content-Type": "text/plain; charset=utf-8"})
    peak, line = peak_and_answer(env, "get_raw_file", {"owner": "o", "repo": "r", "filepath": "big.txt"})
    assert json.loads(line)["error"] == {
        "code": -32603, "message": "response body too large: an answer read whole may hold at most 512 MiB "
                                   f"(536870912 bytes) for url ({forgejo.url}{path})"}
    assert peak < 64 * 1024 * 1024


# Announced, the first bytes are no text; chunked, the first byte that is none comes after 300 MiB of text.
@pytest.mark.parametrize("chunked,binary_from", [(False, None), (True, 300 * 1024 * 1024)],
                         ids=["announced", "chunked-late"])
def test_a_binary_raw_file_past_the_limit_answers_its_note_in_little_memory(served, chunked, binary_from):
    forgejo, env = served
    size = 600 * 1024 * 1024
    forgejo.route("GET", "/api/v1/repos/o/r/raw/big.bin",
                  body=Stream(size, chunked=chunked, text=binary_from is not None, binary_from=binary_from),
                  headers={"Content-Type": "application/octet-stream"})
    peak, line = peak_and_answer(env, "get_raw_file", {"owner": "o", "repo": "r", "filepath": "big.bin"})
    assert text_of(line) == "[binary file: 629145600 bytes, not valid UTF-8 text]"
    assert peak < 64 * 1024 * 1024
