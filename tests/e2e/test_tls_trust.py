"""A Forgejo behind a private CA: SSL_CERT_FILE (a PEM bundle) or SSL_CERT_DIR (a hashed folder) is trusted for
every outgoing request; without either, only the system store is, and a self-signed certificate is refused. An
SSL_CERT_FILE that names no readable file fails every request with libcurl's own code for it."""
import os
import shutil
import ssl
import subprocess

import pytest

from fake_forgejo import FakeForgejo
from harness import StdioClient, isolated_env, tool_text, write_keys
from tool_calls import TOKEN, error_of, host_key

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl command")


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1: its PEM file, its key and a hashed folder holding it."""
    folder = tmp_path_factory.mktemp("ca")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    hashed = folder / "hashed"
    hashed.mkdir()
    name = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(cert)], check=True, capture_output=True,
                          text=True).stdout.strip()
    shutil.copy(cert, hashed / f"{name}.0")
    return cert, key, hashed


@pytest.mark.parametrize("trust", [None, "SSL_CERT_FILE", "SSL_CERT_DIR", "empty", "missing", "folder"])
def test_private_ca_is_trusted_only_when_named(tmp_path, certificate, trust):
    cert, key, hashed = certificate
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    extra = {"SSL_CERT_FILE": str(cert)} if trust == "SSL_CERT_FILE" else \
        {"SSL_CERT_DIR": str(hashed)} if trust == "SSL_CERT_DIR" else \
        {"SSL_CERT_FILE": "", "SSL_CERT_DIR": ""} if trust == "empty" else \
        {"SSL_CERT_FILE": str(tmp_path / "no-such-ca.pem")} if trust == "missing" else \
        {"SSL_CERT_FILE": str(hashed)} if trust == "folder" else {}
    with FakeForgejo(tls=context) as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 7, "name": "r"})
        env = isolated_env(tmp_path, forgejo_host=forgejo.url)
        env.pop("SSL_CERT_FILE", None)
        env.pop("SSL_CERT_DIR", None)
        env.update(extra)
        write_keys(tmp_path, {"hosts": {host_key(forgejo): {"type": "Application", "name": "e2e", "token": TOKEN}}})
        with StdioClient(env) as c:
            answer = c.call_tool("get_repo", {"owner": "o", "repo": "r"})
            status, err = c.close()
    assert status == 0, err
    if trust in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
        assert '"id": 7' in tool_text(answer), err
        assert [r.header("Authorization") for r in forgejo.requests] == [f"token {TOKEN}"]
    else:
        code, message = error_of(answer)
        assert code == -32603 and message.startswith("error sending request for url (https://127.0.0.1:"), answer
        if trust in ("missing", "folder"):
            # The README's row for it: "Problem with the SSL CA cert", naming the file.
            assert "curl_code=77" in err and str(extra["SSL_CERT_FILE"]) in err, err
        else:
            assert "curl_code=60" in err  # not trusted: the system store does not hold it
        assert forgejo.requests == []
