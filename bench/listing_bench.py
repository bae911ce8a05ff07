#!/usr/bin/env python3
"""Peak resident memory of the every-page listings against the fake Forgejo, beside the answer's size:
list_all_issues over 20,000 issues and list_pull_request_files over 100,000 changed files, 50 to a page, each
call in a fresh `serve` whose high-water mark (VmHWM) is read after the answer.
Usage: bench/listing_bench.py [path to tarnwick]
"""
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("TARNWICK_BIN", sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "src", "tarnwick"))

import harness  # noqa: E402
from fake_forgejo import FakeForgejo  # noqa: E402
from stdio_bench import LeanClient, status_kib  # noqa: E402

PER_PAGE = 50
ISSUES = 20_000
FILES = 100_000


def changed_file(i):
    name = f"src/dir{i % 100}/file{i}.c"
    return {"filename": name, "status": "modified", "additions": i % 50, "deletions": i % 7, "changes": i % 57,
            "html_url": f"https://forge.example/o/r/src/commit/abc/{name}",
            "contents_url": f"https://forge.example/api/v1/repos/o/r/contents/{name}?ref=abc",
            "raw_url": f"https://forge.example/o/r/raw/commit/abc/{name}", "previous_filename": ""}


def paged(forgejo, path, items):
    """Serves `items` at `path` PER_PAGE to a page, each page's body made once."""
    pages = {1 + start // PER_PAGE: json.dumps(items[start:start + PER_PAGE], separators=(",", ":")).encode()
             for start in range(0, len(items), PER_PAGE)}

    def answer(req):
        page = int(dict(p.split("=") for p in req.query.split("&") if p).get("page", "1"))
        return 200, {"X-Total-Count": str(len(items)), "Content-Type": "application/json"}, pages.get(page, b"[]")

    forgejo.route("GET", path, answer=answer)


def peak(env, tool, arguments):
    """Peak resident bytes of a fresh serve that answers one call, and the answer's size in bytes."""
    client = LeanClient(env)
    answer = client.raw_request("tools/call", {"name": tool, "arguments": arguments})
    high = status_kib(client.proc.pid, "VmHWM") * 1024
    client.close()
    assert b'"result"' in answer, answer[:300]
    return high, len(answer)


def measure():
    with open(os.path.join(ROOT, "tests", "fixtures", "forgejo", "issue_awkward.json")) as f:
        issue = json.load(f)
    with FakeForgejo() as forgejo, tempfile.TemporaryDirectory() as home:
        harness.write_keys(home, {"hosts": {f"127.0.0.1:{forgejo.port}": {
            "type": "Application", "name": "bench", "token": "t0k3n"}}})
        env = harness.isolated_env(home, forgejo_host=forgejo.url)
        paged(forgejo, "/api/v1/repos/o/r/issues",
              [dict(issue, id=i, number=i, title=f"issue {i}") for i in range(ISSUES)])
        paged(forgejo, "/api/v1/repos/o/r/pulls/1/files", [changed_file(i) for i in range(FILES)])
        issues_peak, issues_answer = peak(env, "list_all_issues", {"owner": "o", "repo": "r"})
        files_peak, files_answer = peak(env, "list_pull_request_files", {"owner": "o", "repo": "r", "index": 1})
    return {"issues_peak": issues_peak, "issues_answer": issues_answer,
            "files_peak": files_peak, "files_answer": files_answer}


def main():
    m = measure()
    for name, key in ((f"list_all_issues, {ISSUES} issues", "issues"),
                      (f"list_pull_request_files, {FILES} files", "files")):
        high, answer = m[key + "_peak"], m[key + "_answer"]
        print(f"{name:<40} peak resident {high / 2**20:7.1f} MiB   answer {answer / 2**20:6.1f} MiB   "
              f"ratio {high / answer:4.2f}   (goal: at most 3)")


if __name__ == "__main__":
    main()
