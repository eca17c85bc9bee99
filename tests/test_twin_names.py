"""`modules.x` and `app.modules.x` are one module object, whichever is imported first."""
import subprocess
import sys

import pytest

CHECK = """
import sys, importlib
first, second = {first!r}, {second!r}
a = importlib.import_module(first)
b = importlib.import_module(second)
assert a is b, (a, b)
assert sys.modules[first] is sys.modules[second]
assert a.__name__ == {own!r}, a.__name__
assert a.__spec__.name == {own!r}, a.__spec__.name
assert sys.modules["modules"] is sys.modules["app.modules"]
attr = {attr!r}
if attr:
    assert getattr(a, attr) is getattr(importlib.import_module(second), attr)
print("ok")
"""

CASES = [
    ("modules.logger.logger", "app.modules.logger.logger", "logger"),
    ("app.modules.logger.logger", "modules.logger.logger", "logger"),
    ("modules.logger", "app.modules.logger", None),
]


@pytest.mark.parametrize("first, second, attr", CASES)
def test_one_module_under_two_names(first, second, attr):
    own = first if first.startswith("app.") else "app." + first
    code = CHECK.format(first=first, second=second, own=own, attr=attr)
    # A fresh interpreter started elsewhere, as a host would start.
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd="/tmp")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_host_stand_ins_are_reachable():
    code = "import config, modules.logger.logger as l; print(len(config.configuration()), l.logger.name)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd="/tmp")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[0] == "6"
