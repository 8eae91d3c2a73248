import pathlib
import re

import pytest

from _orvane import Config

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def listed_in_docstring():
    match = re.search(r"Properties \([^)]*\):(.*?)\.\n", Config.__doc__, re.S)
    return re.findall(r"\w+", match.group(1)) if match else None


def listed_in_readme():
    match = re.search(r"as read-write properties:(.*?)\.\s", README.read_text(), re.S)
    return re.findall(r"`(\w+)`", match.group(1)) if match else None


# A property added to or dropped from the binding must show in what help(Config)
# and the README tell a user, in the binding's order.
@pytest.mark.parametrize("listed", [listed_in_docstring, listed_in_readme], ids=["docstring", "README"])
def test_documents_name_exactly_the_properties(listed):
    properties = [k for k, v in vars(Config).items() if isinstance(v, property)]
    assert listed() == properties
