import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    """The home folder of a test module's shared session."""
    return tmp_path_factory.mktemp("home")
