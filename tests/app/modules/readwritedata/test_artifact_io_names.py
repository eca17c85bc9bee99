"""The object store is one module under its full and its short name."""
import subprocess
import sys

import pytest

CHECK = """
import importlib, sys
first = importlib.import_module({first!r})
second = importlib.import_module({second!r})
assert first is second
assert first.__name__ == "app.modules.readwritedata.artifact_io"
for name in ("read_object", "write_object", "unpack", "RenameImportsUnpickler"):
    assert getattr(first, name) is getattr(second, name), name
assert first.unpack.__module__ == first.__name__
print("ok")
"""


@pytest.mark.parametrize("first, second", [
    ("modules.readwritedata.artifact_io", "app.modules.readwritedata.artifact_io"),
    ("app.modules.readwritedata.artifact_io", "modules.readwritedata.artifact_io"),
])
def test_one_module_under_two_names(first, second):
    code = CHECK.format(first=first, second=second)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd="/tmp")
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() == "ok"
