"""Classes and functions made with pyhost behave like Python-defined ones."""
import inspect
import logging
import pickle
import pickletools
import sys
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import check_estimator

from tests.native import pyhost_probe as probe
from tests.native.pyhost_probe import CenterScale

X = np.array([[1.0, 10.0], [2.0, 20.0], [3.0, 60.0]])


def test_class_identity_and_names():
    assert CenterScale.__module__ == "tests.native.pyhost_probe"
    assert CenterScale.__qualname__ == "CenterScale"
    assert [b.__name__ for b in CenterScale.__mro__[1:3]] == ["BaseEstimator", "TransformerMixin"]
    assert CenterScale.fit.__qualname__ == "CenterScale.fit"
    assert probe.double.__module__ == "tests.native.pyhost_probe"
    assert probe.double.__doc__ == "Multiplies by `times`."


@pytest.mark.parametrize(
    "target, expected",
    [
        (CenterScale.__init__, "(self, factor=1.0, options={})"),
        (CenterScale.fit, "(self, X, y=None)"),
        (CenterScale().fit, "(X, y=None)"),
        (CenterScale.describe, "(word)"),
        (CenterScale.with_factor, "(factor)"),
        (probe.double, "(x, *, times=2)"),
        (probe.collect, "(first, *rest, **extra)"),
    ],
)
def test_signatures(target, expected):
    assert str(inspect.signature(target)) == expected


def test_shared_default_object():
    default = inspect.signature(CenterScale.__init__).parameters["options"].default
    assert default is probe.DEFAULT_OPTIONS
    assert CenterScale().options is probe.DEFAULT_OPTIONS is CenterScale(2.0).options


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: CenterScale(1, {}, 3), "takes from 1 to 3 positional arguments but 4 were given"),
        (lambda: CenterScale(nope=1), "got an unexpected keyword argument 'nope'"),
        (lambda: CenterScale(1, factor=2), "got multiple values for argument 'factor'"),
        (lambda: probe.double(), "missing 1 required positional argument: 'x'"),
        (lambda: probe.double(1, 2), "takes 1 positional argument but 2 were given"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_binding_forms():
    assert probe.double(3) == 6 and probe.double(x=3, times=4) == 12
    assert probe.collect(1, 2, 3, a=4) == (1, (2, 3), {"a": 4})
    assert CenterScale.describe("x") == CenterScale().describe("x") == "centre and scale: x"
    made = CenterScale.with_factor(3.0)
    assert type(made) is CenterScale and made.factor == 3.0 and made.scale == 3.0


def test_estimator_contract():
    est = CenterScale(factor=2.0)
    assert est.get_params() == {"factor": 2.0, "options": {}}
    assert est.set_params(factor=5.0) is est and est.factor == 5.0
    copy = clone(est)
    assert type(copy) is CenterScale and copy.get_params()["factor"] == 5.0
    assert repr(est) == "CenterScale(factor=5.0)"
    with pytest.raises(NotFittedError) as info:
        est.transform(X)
    assert str(info.value) == (
        "This CenterScale instance is not fitted yet.\n"
        " Call 'fit' with appropriate arguments before using this estimator."
    )


def test_pickle_round_trip_inside_pipeline():
    pipe = Pipeline([("center", CenterScale(factor=0.5)), ("scale", StandardScaler())]).fit(X)
    back = pickle.loads(pickle.dumps(pipe))
    assert type(back.named_steps["center"]) is CenterScale
    np.testing.assert_allclose(back.named_steps["center"].mean_, [2.0, 30.0])
    np.testing.assert_allclose(back.transform(X), pipe.transform(X))
    assert vars(back.named_steps["center"]).keys() == vars(pipe.named_steps["center"]).keys()


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_module_function_pickles_like_a_python_function(protocol, monkeypatch):
    ours = pickle.dumps(probe.double, protocol=protocol)
    assert pickle.loads(ours) is probe.double
    # The same stream pickle writes for a plain Python function of that module and name.
    stand_in = types.ModuleType(probe.__name__)

    def double():
        pass

    double.__module__ = probe.__name__
    double.__qualname__ = "double"
    stand_in.double = double
    monkeypatch.setitem(sys.modules, probe.__name__, stand_in)
    assert ours == pickle.dumps(double, protocol=protocol)
    ops = {op.name for op, _, _ in pickletools.genops(ours)}
    assert ops & {"GLOBAL", "STACK_GLOBAL"}


def test_globals_are_looked_up_at_call_time(monkeypatch):
    assert probe.global_mean([1, 2, 3]) == 2

    class FakeNumpy:
        @staticmethod
        def mean(values):
            return "replaced"

    monkeypatch.setattr(probe, "np", FakeNumpy)
    assert probe.global_mean([1, 2, 3]) == "replaced"


@pytest.mark.parametrize(
    "kind, error, text",
    [("value", ValueError, "bad value"), ("cpp", RuntimeError, "from C++"), ("interrupt", KeyboardInterrupt, "stop")],
)
def test_exceptions_keep_type_and_text(kind, error, text):
    with pytest.raises(error) as info:
        probe.fail(kind)
    assert str(info.value) == text


def test_guard_logs_traceback_and_returns_text(caplog):
    log = logging.getLogger("probe")
    with caplog.at_level(logging.ERROR, logger="probe"):
        assert probe.guarded(log, lambda: probe.fail("value")) == "bad value"
        assert probe.guarded(log, lambda: probe.fail("cpp")) == "from C++"
        assert probe.guarded(log, lambda: probe.fail("ok")) == "fine"
    first = caplog.records[0]
    assert first.getMessage() == "Failed: bad value"
    assert first.exc_info[0] is ValueError and first.exc_info[2] is not None
    assert "ValueError: bad value" in caplog.text and "Traceback" in caplog.text


def test_a_quoted_failure_is_cut_short():
    """pandas' message for the mean of a text column joins every cell of it."""
    cells = pd.Series([f"client {i}: café" for i in range(2000)])
    whole = str(pytest.raises(TypeError, cells.mean).value)
    assert len(whole) > 20000
    brief = probe.brief_of(cells.mean)
    assert len(brief) == 300 and brief.endswith("...") and whole.startswith(brief[:-3])
    assert probe.brief_of(lambda: probe.fail("value")) == "bad value"      # a short text stays whole
    assert probe.brief_of(lambda: None) is None


def test_guard_lets_base_exceptions_through():
    with pytest.raises(KeyboardInterrupt):
        probe.guarded(logging.getLogger("probe"), lambda: probe.fail("interrupt"))


# scikit-learn's own estimator checks. The probe is a minimal transformer; the checks it
# does not meet are listed here with the reason.
KNOWN_CHECK_FAILURES = {
    "check_parameters_default_constructible": "`options` defaults to a shared dict on purpose: "
    "it is how these tests see that a default is one object shared by every call",
}


def _checks():
    for estimator, check in check_estimator(CenterScale(), generate_only=True):
        name = getattr(check, "func", check).__name__
        marks = []
        if name in KNOWN_CHECK_FAILURES:
            marks.append(pytest.mark.xfail(reason=KNOWN_CHECK_FAILURES[name], strict=True))
        yield pytest.param(estimator, check, id=name, marks=marks)


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("estimator, check", list(_checks()))
def test_sklearn_estimator_checks(estimator, check):
    check(estimator)


@pytest.mark.parametrize("value, text", [
    ("0", "0"), (0, "0"), (1.0, "1"), (np.float64(1.0), "1"), (np.float32(2.0), "2"), (-0.0, "0"),
    (np.int64(3), "3"), (np.uint8(7), "7"), (1e20, "100000000000000000000"), (2.5, "2.5"),
    (float("inf"), "inf"), (True, "True"), (np.bool_(False), "False"), ("1.0", "1.0"), (" big", " big"),
    (None, None), (float("nan"), None), (np.nan, None), (pd.NA, None), (pd.NaT, None),
])
def test_class_text_names_one_class_whatever_the_type(value, text):
    assert probe.class_text(value) == text
