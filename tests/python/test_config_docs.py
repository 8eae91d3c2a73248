import pathlib
import re

from _orvane import Config

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def listed_in_readme():
    match = re.search(r"as read-write properties:(.*?)\.\s", README.read_text(), re.S)
    return re.findall(r"`(\w+)`", match.group(1)) if match else None


# A property added to or dropped from the binding must show in what the README
# tells a user, in the binding's order.
def test_readme_names_exactly_the_properties():
    properties = [k for k, v in vars(Config).items() if isinstance(v, property)]
    assert listed_in_readme() == properties
