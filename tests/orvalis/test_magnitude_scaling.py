import inspect
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.preprocessing import (MinMaxScaler, PowerTransformer, QuantileTransformer, RobustScaler,
                                   StandardScaler)

import orvalis
from orvalis.magnitude_scaling import NumericalTransformation

# The quantile transformer warns that it uses fewer quantiles than its default on small data.
pytestmark = pytest.mark.filterwarnings("ignore:n_quantiles")

NOT_FITTED = (
    '"This Custom Numerical Transformation instance is not fitted yet.\n'
    + " " * 26
    + "Call 'fit' with appropriate arguments before using this transformer."
)

SCALERS = {
    "standard_scaler": StandardScaler,
    "robust_scaler": RobustScaler,
    "minmax_scaler": MinMaxScaler,
    "quantile_transform": lambda: QuantileTransformer(random_state=0),
    "power_transform": lambda: PowerTransformer(method="yeo-johnson"),
}


@pytest.fixture
def frame():
    rng = np.random.RandomState(0)
    return pd.DataFrame(rng.gamma(2.0, 3.0, size=(40, 4)), columns=["a", "b", "c", "d"],
                        index=pd.RangeIndex(100, 140))


def test_default_scales_every_column(frame):
    data = frame[["a", "b", "c"]].copy()
    step = NumericalTransformation().fit(data)
    assert step.features == ["a", "b", "c"] and isinstance(step.transformer, StandardScaler)
    expected = StandardScaler().fit_transform(data)
    np.testing.assert_allclose(step.transform(data).to_numpy(), expected)
    assert NumericalTransformation().features == []     # the shared default list is left alone


@pytest.mark.parametrize("method", list(SCALERS))
def test_feature_mode_scalers(frame, method):
    original = frame.copy()
    step = NumericalTransformation(features=["b", "d"], method=method).fit(frame)
    out = step.transform(frame)
    assert out is frame
    expected = SCALERS[method]().fit(original[["b", "d"]]).transform(original[["b", "d"]])
    np.testing.assert_allclose(out[["b", "d"]].to_numpy(), expected)
    pd.testing.assert_frame_equal(out[["a", "c"]], original[["a", "c"]])
    assert list(out.columns) == list("abcd") and out.index.equals(original.index)
    back = step.inverse_transform(out)
    assert back is frame
    np.testing.assert_allclose(back.to_numpy(), original.to_numpy(), rtol=1e-6)


@pytest.mark.parametrize("method", [*SCALERS, "log_transform"])
def test_target_mode_returns_one_column_arrays(method):
    values = np.array([0.5, 1.0, 4.0, 9.0, 2.5])
    step = NumericalTransformation(method=method, is_target_transform=True, log_scalar=2)
    step.fit(pd.Series(values, index=list("vwxyz")))
    for given in (pd.Series(values, index=list("vwxyz")), values, pd.DataFrame({"t": values})):
        out = step.transform(given)
        assert isinstance(out, np.ndarray) and out.shape == (5, 1)
        back = step.inverse_transform(pd.Series(out.ravel()))
        assert isinstance(back, np.ndarray) and back.shape == (5, 1)
        np.testing.assert_allclose(back.ravel(), values, rtol=1e-6)
    if method == "log_transform":
        np.testing.assert_allclose(out.ravel(), np.log(values + 2))
    else:
        np.testing.assert_allclose(out, SCALERS[method]().fit_transform(values.reshape(-1, 1)))


def test_target_mode_reads_a_two_dimensional_input_row_by_row():
    step = NumericalTransformation(method="log_transform", is_target_transform=True)
    np.testing.assert_allclose(step.transform(np.array([[0.0, 1.0], [2.0, 3.0]])).ravel(),
                               np.log([1.0, 2.0, 3.0, 4.0]))


def test_features_are_learned_once(frame):
    step = NumericalTransformation().fit(frame[["a", "b"]])
    first = step.transformer
    step.fit(frame)
    assert step.features == ["a", "b"] and step.transformer is not first
    with pytest.raises(KeyError):
        step.fit(frame[["c", "d"]])


def test_log_transform_needs_no_fit(frame):
    step = NumericalTransformation(features=["a"], method="log_transform")
    original = frame.copy()
    frame.loc[100, "a"] = 0.0
    out = step.transform(frame)
    assert out.loc[100, "a"] == 0.0 and not hasattr(step, "transformer")
    np.testing.assert_allclose(out.loc[101:, "a"], np.log(original.loc[101:, "a"] + 1))
    np.testing.assert_allclose(step.inverse_transform(out).loc[101:, "a"], original.loc[101:, "a"])
    with np.errstate(divide="ignore", invalid="ignore"):
        edge = NumericalTransformation(method="log_transform", is_target_transform=True).transform(
            np.array([-1.0, -2.0]))
    assert edge[0, 0] == -np.inf and np.isnan(edge[1, 0])


def test_log_transform_with_no_features_takes_no_column(frame):
    original = frame.copy()
    step = NumericalTransformation(method="log_transform").fit(frame)
    assert step.features == []
    pd.testing.assert_frame_equal(step.transform(frame), original)


@pytest.mark.parametrize("method", ["Standard_Scaler", "scaler", None])
def test_unknown_method_word(frame, method):
    step = NumericalTransformation(method=method)
    assert step.fit(frame) is step and not hasattr(step, "transformer")
    with pytest.raises(NotFittedError) as info:
        step.transform(frame)
    assert str(info.value) == NOT_FITTED and len(NOT_FITTED) == 160
    with pytest.raises(AttributeError, match="transformer"):
        step.inverse_transform(frame)


@pytest.mark.parametrize("stored_clip", ["missing", True])
def test_minmax_scaler_repair(frame, stored_clip):
    step = NumericalTransformation(features=["a"], method="minmax_scaler").fit(frame.iloc[:20])
    if stored_clip == "missing":
        del step.transformer.clip
    else:
        step.transformer.clip = True
    step = pickle.loads(pickle.dumps(step))
    outside = pd.DataFrame({"a": [frame["a"].iloc[:20].max() * 3]})
    assert step.transform(outside).loc[0, "a"] > 1.0
    assert step.transformer.clip is False


def test_fit_transform_drops_extra_keywords(frame):
    step = NumericalTransformation(features=["a"])
    out = step.fit_transform(frame.copy(), y=None, sample_weight=np.ones(40))
    expected = NumericalTransformation(features=["a"]).fit(frame).transform(frame.copy())
    pd.testing.assert_frame_equal(out, expected)


def test_parameters_attributes_and_pickle(frame):
    assert str(inspect.signature(NumericalTransformation)) == (
        "(input_schema=None, features=[], method='standard_scaler', is_target_transform=False, log_scalar=1)")
    assert orvalis.NumericalTransformation is NumericalTransformation
    step = NumericalTransformation(None, ["a"], "robust_scaler", False, 3)
    assert list(vars(step)) == ["features", "method", "input_schema", "output_schema",
                                "is_target_transform", "log_scalar"]
    assert step.output_schema == [] and step.get_params() == {
        "input_schema": None, "features": ["a"], "method": "robust_scaler",
        "is_target_transform": False, "log_scalar": 3}
    step.fit(frame)
    back = pickle.loads(pickle.dumps(step))
    assert vars(back).keys() == vars(step).keys() and isinstance(back.transformer, RobustScaler)
    pd.testing.assert_frame_equal(back.transform(frame.copy()), step.transform(frame.copy()))
