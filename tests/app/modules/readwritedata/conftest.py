"""Shared helpers for the object store tests: files under a temporary folder, and classes
stored under module paths the installed code no longer has."""
import os
import pickle
import sys
import types

import numpy as np
import pytest

# Test data, made in code.
RNG = np.random.RandomState(0)
X = RNG.rand(30, 3)
Y_REG = X @ np.array([1.0, -2.0, 0.5]) + 0.1
Y_CLS = (X[:, 0] + X[:, 1] > 1.0).astype(int)
Y_MULTI = np.digitize(X[:, 0], [0.33, 0.66])


@pytest.fixture(scope="session")
def aio():
    import modules.readwritedata.artifact_io as module

    return module


@pytest.fixture
def stored(tmp_path):
    """stored(relative_path, obj=..., raw=b"...") writes a file and returns its path text."""

    def write(relative, obj=None, raw=None, protocol=None):
        path = tmp_path / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(raw if raw is not None else pickle.dumps(obj, protocol=protocol))
        return str(path)

    return write


@pytest.fixture
def legacy(monkeypatch):
    """legacy(module_path, class_name) gives a class that pickles under `module_path`, a
    module that exists only while the test writes its pickle (see `forget`)."""
    made = []

    def module(name):
        if name not in sys.modules:
            parent, _, leaf = name.rpartition(".")
            mod = types.ModuleType(name)
            mod.__path__ = []
            monkeypatch.setitem(sys.modules, name, mod)
            made.append(name)
            if parent:
                setattr(module(parent), leaf, mod)
        return sys.modules[name]

    def make(module_path, class_name):
        cls = type(class_name, (), {"__module__": module_path})
        setattr(module(module_path), class_name, cls)
        return cls

    def forget():
        for name in made:
            monkeypatch.delitem(sys.modules, name, raising=False)

    make.forget = forget
    return make


def strip(obj, *names):
    """Removes attributes the way an older scikit-learn left them out of its pickles."""
    for name in names:
        if name in vars(obj):
            delattr(obj, name)
    return obj


def leftovers(folder):
    return sorted(os.listdir(folder))
