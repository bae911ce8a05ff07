import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from http_harness import HttpServer  # noqa: E402  (found through the path above)


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    """The home folder of a test module's shared session."""
    return tmp_path_factory.mktemp("home")


@pytest.fixture(scope="module")
def server(home):
    """An HTTP server that a test module's tests share."""
    with HttpServer(home) as s:
        assert s.started, s.stderr()
        yield s
