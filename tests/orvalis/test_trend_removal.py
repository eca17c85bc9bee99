"""Stationarity transformer: differencing, shifted logarithm, both, and the inverse."""
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError

from orvalis.trend_removal import StationaryTransformation

NAN = np.nan

NOT_FITTED = (
    "This StationaryTransformation instance is not fitted yet. \n"
    "        Call 'fit' with appropriate arguments before using this estimator."
)


def config(method, period=1, scalar=1, columns=("y",)):
    return {"stationaryMethod": method, "period": period, "scalar": scalar, "stationaryColumns": list(columns)}


@pytest.fixture
def frame():
    index = pd.date_range("2021-01-01", periods=3, freq="D")
    return pd.DataFrame({"y": [10.0, 12.0, 15.0], "other": [1.0, 2.0, 3.0]}, index=index)


@pytest.mark.parametrize("method", ["differencing", "Differencing", "DIFFERENCING"])
def test_differencing_in_place(frame, method):
    out = StationaryTransformation(config(method)).fit_transform(frame)
    assert out is frame
    assert out["y"].tolist()[1:] == [2.0, 3.0] and np.isnan(out["y"].iloc[0])
    assert out["other"].tolist() == [1.0, 2.0, 3.0] and len(out) == 3


@pytest.mark.parametrize("period, expected", [(2, [NAN, NAN, 5.0]), (-1, [-2.0, -3.0, NAN])])
def test_differencing_period(frame, period, expected):
    out = StationaryTransformation(config("differencing", period=period)).fit_transform(frame)
    np.testing.assert_array_equal(out["y"].to_numpy(), expected)


@pytest.mark.parametrize("method", ["log_diff", "", "Skew damping", "\ud800"])
def test_other_words_take_the_logarithm_then_difference(frame, method):
    out = StationaryTransformation(config(method, scalar=0.5)).fit_transform(frame)
    expected = np.log(np.array([10.0, 12.0, 15.0]) + 0.5)
    np.testing.assert_allclose(out["y"].to_numpy()[1:], np.diff(expected))
    assert np.isnan(out["y"].iloc[0])


def test_skew_damping_and_its_inverse():
    frame = pd.DataFrame({"y": [0.0, np.e - 1, -1.0, 4.0], "x": [1.0, 2.0, 3.0, np.nan]})
    t = StationaryTransformation(config("skew_damping", scalar=1, columns=["y"])).fit(frame)
    with np.errstate(divide="ignore"):
        t.transform(frame)
    # ln(e) within rounding: the machine's logarithm may give 0.9999999999999999.
    assert frame["y"].tolist()[:3] == pytest.approx([0.0, 1.0, -np.inf])  # minus infinity keeps its row
    back = t.inverse_transform(frame)
    assert back is frame
    assert frame["y"].tolist() == [0.0, 1.72, -1.0, 4.0]
    assert np.isnan(frame["x"].iloc[3])  # rows are dropped for the fitted columns only


def test_inverse_drops_rows_missing_in_fitted_columns():
    frame = pd.DataFrame({"y": [0.0, np.nan, 1.0], "x": [np.nan, 1.0, 2.0]})
    t = StationaryTransformation(config("skew_damping", scalar=2, columns=["y"])).fit(frame)
    out = t.inverse_transform(frame)
    assert out is frame and frame.index.tolist() == [0, 2]
    assert frame["y"].tolist() == [np.round(np.exp(0.0) - 2, 2), np.round(np.e - 2, 2)]


def test_fit_keeps_the_frames_order_and_ignores_unknown_names(frame):
    t = StationaryTransformation(config("differencing", columns=["other", "absent", "y"]))
    assert t.fit(frame) is t
    assert t.input_features == ["y", "other"]
    t.fit(frame[["other"]])
    assert t.input_features == ["other"]


def test_constructor_keeps_the_record_and_copies_entries():
    record = config("differencing", period=3, scalar=2.5)
    t = StationaryTransformation(record)
    assert t.stationarity_obj is record and t.get_params() == {"stationarity_obj": record}
    assert (t.stationary_method, t.period, t.scalar) == ("differencing", 3, 2.5)
    assert not hasattr(t, "input_features")


@pytest.mark.parametrize("absent", ["stationaryMethod", "period", "scalar"])
def test_missing_entry_fails_construction(absent):
    record = config("differencing")
    del record[absent]
    with pytest.raises(KeyError, match=absent):
        StationaryTransformation(record)


def test_failures(frame):
    with pytest.raises(KeyError, match="stationaryColumns"):
        StationaryTransformation({"stationaryMethod": "d", "period": 1, "scalar": 0}).fit(frame)
    before = frame.copy()
    fresh = StationaryTransformation(config("skew_damping"))
    for call in (fresh.transform, fresh.inverse_transform):
        with pytest.raises(AttributeError, match="input_features"):
            call(frame)
    fitted = StationaryTransformation(config("differencing", columns=["y", "other"])).fit(frame)
    with pytest.raises(KeyError):
        fitted.transform(frame[["y"]].copy())
    pd.testing.assert_frame_equal(frame, before)
    # set_params refuses a record the constructor would refuse, and keeps the one held.
    held = fitted.stationarity_obj
    with pytest.raises(KeyError, match="stationaryMethod"):
        fitted.set_params(stationarity_obj={})
    assert fitted.stationarity_obj is held
    # A record emptied after construction counts as not fitted for transform only.
    fitted.stationarity_obj = {}
    with pytest.raises(NotFittedError) as info:
        fitted.transform(frame)
    assert str(info.value) == NOT_FITTED
    logged = StationaryTransformation(config("skew_damping", columns=["y"])).fit(frame)
    logged.stationarity_obj = {}
    logged.inverse_transform(frame)
    with pytest.raises(AttributeError):
        StationaryTransformation(config(None)).fit_transform(frame)


def test_fit_transform_ignores_extra_keywords_and_matches_fit_then_transform(frame):
    one = StationaryTransformation(config("log")).fit_transform(frame.copy(), extra=1)
    t = StationaryTransformation(config("log")).fit(frame)
    pd.testing.assert_frame_equal(one, t.transform(frame.copy()))


def test_module_holds_its_imports_and_the_class():
    from orvalis import trend_removal

    names = {name for name in vars(trend_removal) if not name.startswith("__")}
    assert names == {"np", "pd", "BaseEstimator", "TransformerMixin", "NotFittedError", "StationaryTransformation"}


def test_pickled_step_undoes_the_logarithm_as_forecasting_does(frame):
    t = StationaryTransformation(config("skew_damping", scalar=1))
    t.fit_transform(frame)
    back = pickle.loads(pickle.dumps(t))
    assert back.stationarity_obj["stationaryMethod"] == "skew_damping"
    assert back.input_features == ["y"]
    assert back.inverse_transform(frame)["y"].tolist() == [10.0, 12.0, 15.0]


@pytest.mark.parametrize("method", ["differencing", "Differencing", "log_diff", ""])
def test_differenced_columns_cannot_be_restored(method):
    """The monthly co2 series differenced over a year has lost its level (about 318 ppm at
    the start); the inverse refuses instead of answering values near 9 and dropping rows."""
    import statsmodels.api as sm

    co2 = sm.datasets.co2.load_pandas().data.resample("MS").mean().interpolate()
    t = StationaryTransformation(config(method, period=12, columns=["co2"]))
    differenced = t.fit_transform(co2)
    before = differenced.copy()
    with pytest.raises(ValueError, match="differenced column cannot be restored by this step") as info:
        t.inverse_transform(differenced)
    assert repr(method) in str(info.value)
    pd.testing.assert_frame_equal(differenced, before)  # nothing written, no row dropped
