"""The outlier transformer, checked against the same bands, flags and handling in pandas."""
import inspect
import logging
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from orvalis.tail_clip import OutlierHandling

NAN = np.nan
LOGGER = logging.getLogger("test-tail-clip")
NOT_FITTED = (
    "This OutlierHandling instance is not fitted yet. \n"
    "        Call 'fit' with appropriate arguments before using this estimator."
)
DETECTIONS = ["Factor Method", "Z-score", "Inter-Quartile Range", "z-score"]
HANDLINGS = ["Mean", "Median", "Delete data", "Lower bound", "Upper bound", "No strategy", "Custom", "mean"]


def step(detection="Factor Method", handling="Mean", **kw):
    return OutlierHandling(LOGGER, detection, handling, **kw)


# --- the same computation in pandas ---------------------------------------------------------

def pandas_outliers(X, detection, handling, custom):
    X = X.copy()
    config = {}
    columns = X.select_dtypes(include="number").columns.tolist()
    for col in columns:
        s = X[col]
        mean, std, median = s.mean(), s.std(), s.median()
        if detection in ("Factor Method", "Z-score"):
            lower, upper = mean - 3.0 * std, mean + 3.0 * std
        elif detection == "Inter-Quartile Range":
            q25, q75 = np.nanpercentile(s, [25, 75])
            lower, upper = q25 - 1.5 * (q75 - q25), q75 + 1.5 * (q75 - q25)
        else:
            lower = upper = None
        config[col] = {"mean": mean, "std": std, "median": median, "lower": lower, "upper": upper}
    for col in columns:
        s, rec = X[col], config[col]
        if rec["lower"] is None:
            flagged = ((s - rec["mean"]) / rec["std"]).abs() > 3
            band = (rec["mean"] - 3 * rec["std"], rec["mean"] + 3 * rec["std"])
        else:
            flagged = (s < rec["lower"]) | (s > rec["upper"])
            band = (rec["lower"], rec["upper"])
        rec["outliers"] = X.index[flagged].to_numpy()
        values = {"Mean": rec["mean"], "Median": rec["median"], "Lower bound": band[0],
                  "Upper bound": band[1], "Custom": custom.get(col)}
        if handling in values and flagged.any():
            X.loc[flagged, col] = values[handling]
        elif handling == "Delete data":
            X = X[~flagged]
    return X, config


@pytest.fixture
def frame():
    rng = np.random.default_rng(11)
    n = 400
    X = pd.DataFrame({
        "a": rng.normal(50, 5, n),
        "b": rng.standard_t(2, n) * 10,
        "c": rng.integers(0, 100, n).astype(float),
        "text": rng.choice(["x", "y"], n),
        "flag": rng.random(n) < 0.5,
    }, index=pd.RangeIndex(1000, 1000 + n))
    X.loc[rng.random(n) < 0.05, "a"] = NAN
    X.loc[X.index[[3, 17, 200]], "a"] = [95.0, 2.0, -40.0]
    X.loc[X.index[[5, 250]], "c"] = [900.0, -500.0]
    return X


@pytest.mark.parametrize("handling", HANDLINGS)
@pytest.mark.parametrize("detection", DETECTIONS)
def test_matches_pandas(frame, detection, handling):
    custom = {"a": -1.0, "b": 0.0, "c": 7.0}
    expected, expected_config = pandas_outliers(frame, detection, handling, custom)
    X = frame.copy()
    t = step(detection, handling, custom_dict=custom)
    out = t.fit_transform(X)
    assert t.numeric_features == ["a", "b", "c"]
    assert list(t.config) == ["outliers_exist", "a", "b", "c"] and t.config["outliers_exist"] is True
    for col, rec in expected_config.items():
        got = t.config[col]
        assert list(got) == ["mean", "std", "median", "lower", "upper", "outliers"]
        for key in ("mean", "std", "median", "lower", "upper"):
            if rec[key] is None:
                assert got[key] is None, key
            else:  # the very values pandas and NumPy give, not merely close ones
                assert got[key] == rec[key] or (np.isnan(got[key]) and np.isnan(rec[key])), key
        np.testing.assert_array_equal(got["outliers"], rec["outliers"])
    assert (out is X) == (handling != "Delete data")
    if handling == "Delete data":
        pd.testing.assert_frame_equal(X, frame)  # the caller's frame keeps its rows
    pd.testing.assert_frame_equal(out, expected, check_exact=True)


@pytest.mark.parametrize(
    "handling, expected",
    [("Mean", [1, 2, 3, 4, 22.0]), ("Median", [1, 2, 3, 4, 3.0]), ("Lower bound", [1, 2, 3, 4, -1.0]),
     ("Upper bound", [1, 2, 3, 4, 7.0]), ("Delete data", [1, 2, 3, 4]), ("No strategy", [1, 2, 3, 4, 100]),
     ("median", [1, 2, 3, 4, 100])],
)
def test_worked_example_inter_quartile_range(handling, expected):
    X = pd.DataFrame({"a": [1, 2, 3, 4, 100]})
    t = step("Inter-Quartile Range", handling).fit(X)
    assert {k: t.config["a"][k] for k in ("lower", "upper")} == {"lower": -1.0, "upper": 7.0}
    out = t.transform(X)
    assert out["a"].tolist() == expected
    assert t.config["a"]["outliers"].tolist() == [4]


def test_factor_band_and_z_score():
    X = pd.DataFrame({"a": [1, 2, 3, 4, 100]})
    t = step().fit(X)
    assert t.config["a"]["lower"] == pytest.approx(-108.853, abs=1e-3)
    t.transform(X)
    assert t.config["a"]["outliers"].tolist() == [] and X["a"].tolist() == [1, 2, 3, 4, 100]

    Y = pd.DataFrame({"a": [10.0] * 19 + [100.0]})
    factor = step("Factor Method", "No strategy").fit(Y)
    assert (factor.config["a"]["lower"], factor.config["a"]["upper"]) == pytest.approx((-45.874, 74.874), abs=1e-3)
    factor.transform(Y)
    assert factor.config["a"]["outliers"].tolist() == [19]
    other = step("z-score", "No strategy").fit(Y)
    assert other.config["a"]["lower"] is None and other.config["a"]["upper"] is None
    other.transform(Y)
    assert other.config["a"]["outliers"].tolist() == [19]  # |z| about 4.249


@pytest.mark.parametrize(
    "handling, expected",
    [("Lower bound", [-1.0, 3.0, -1.0, -1.0]), ("Upper bound", [7.0, 3.0, 7.0, 7.0])],
)
def test_bound_handling_for_low_and_high_outliers(handling, expected):
    t = step("Inter-Quartile Range", handling).fit(pd.DataFrame({"a": [1, 2, 3, 4, 100]}))
    X = pd.DataFrame({"a": [-5.0, 3.0, 100.0, 7.5]})
    t.transform(X)
    assert X["a"].tolist() == expected


@pytest.mark.parametrize("handling, sign", [("Lower bound", -1), ("Upper bound", 1)])
def test_bound_handling_without_a_band_uses_the_z_score_band(handling, sign):
    fit_values = pd.Series([10.0] * 19 + [100.0])
    t = step("none", handling).fit(pd.DataFrame({"a": fit_values}))
    X = pd.DataFrame({"a": [10.0, 100.0, -100.0]})
    t.transform(X)
    bound = fit_values.mean() + sign * 3 * fit_values.std()
    assert X["a"].tolist() == pytest.approx([10.0, bound, bound], rel=1e-12)


def test_bounds_gaps_and_special_columns():
    t = step("Inter-Quartile Range", "Mean").fit(pd.DataFrame({"a": [1, 2, 3, 4, 100], "g": [1.0, 2, NAN, 3, 4]}))
    # the band of a column with a gap comes from its values
    assert (t.config["g"]["lower"], t.config["g"]["upper"]) == pytest.approx((-0.5, 5.5))
    assert t.config["g"]["mean"] == 2.5
    X = pd.DataFrame({"a": [-1.0, 7.0, NAN, 7.5], "g": [NAN, 100.0, 3.0, 2.0]})
    t.transform(X)
    assert X["a"].tolist()[:2] == [-1.0, 7.0] and np.isnan(X["a"].iloc[2]) and X["a"].iloc[3] == 22.0
    assert np.isnan(X["g"].iloc[0]) and X["g"].iloc[1] == 2.5

    constant = step().fit(pd.DataFrame({"a": [5.0, 5.0, 5.0]}))
    assert constant.config["a"]["lower"] == constant.config["a"]["upper"] == 5.0
    constant.transform(pd.DataFrame({"a": [5.0, 5.1, 4.9]}))
    assert constant.config["a"]["outliers"].tolist() == [1, 2]

    single = step().fit(pd.DataFrame({"a": [NAN, 3.0]}))
    assert np.isnan(single.config["a"]["std"]) and np.isnan(single.config["a"]["lower"])
    single.transform(pd.DataFrame({"a": [-1e9, 1e9]}))
    assert single.config["a"]["outliers"].tolist() == []


def test_delete_data_tests_each_column_on_the_smaller_frame():
    fit_frame = pd.DataFrame({"a": [1.0, 2, 3, 4, 5], "b": [1.0, 2, 3, 4, 5]})
    t = step("Inter-Quartile Range", "Delete data", numeric_features=["b", "a"]).fit(fit_frame)
    assert list(t.config) == ["outliers_exist", "b", "a"]
    X = pd.DataFrame({"a": [1.0, 99.0, 3.0, 99.0], "b": [99.0, 2.0, 3.0, 2.0]}, index=list("pqrs"))
    out = t.transform(X)
    assert out.index.tolist() == ["r"]
    assert t.config["b"]["outliers"].tolist() == ["p"]
    assert t.config["a"]["outliers"].tolist() == ["q", "s"]
    assert X.shape == (4, 2)


@pytest.mark.parametrize("handling", ["Mean", "Delete data"])
def test_repeated_index_labels_handle_only_flagged_rows(handling):
    t = step("Inter-Quartile Range", handling).fit(pd.DataFrame({"a": [1, 2, 3, 4, 5.0]}))
    X = pd.DataFrame({"a": [100.0, 2.0, 3.0]}, index=[7, 7, 8])
    out = t.transform(X)
    assert t.config["a"]["outliers"].tolist() == [7]
    if handling == "Mean":
        assert out["a"].tolist() == [3.0, 2.0, 3.0]
    else:
        assert out.index.tolist() == [7, 8] and out["a"].tolist() == [2.0, 3.0]


def test_custom_values():
    t = step("Inter-Quartile Range", "Custom", custom_dict={"a": "big"})
    t.fit(pd.DataFrame({"a": [1, 2, 3, 4, 100], "b": [1.0, 2, 3, 4, 5]}))
    X = pd.DataFrame({"a": [1, 100], "b": [1.0, 2.0]})
    t.transform(X)  # b has no flagged row, so its missing entry is never needed
    assert X["a"].tolist() == [1, "big"]
    Y = pd.DataFrame({"a": [1, 100], "b": [1.0, 50.0]})
    with pytest.raises(KeyError):
        t.transform(Y)
    assert Y["a"].tolist() == [1, "big"]  # the column before the failure is handled
    assert t.config["b"]["outliers"].tolist() == [1]


def test_not_fitted_and_empty_fits():
    with pytest.raises(NotFittedError) as info:
        step().transform(pd.DataFrame({"a": [1.0]}))
    assert str(info.value) == NOT_FITTED
    t = step(handling="Delete data").fit(pd.DataFrame({"t": ["x"], "b": [True]}))
    assert t.config == {"outliers_exist": False} and t.numeric_features == []
    X = pd.DataFrame({"a": [1.0]})
    assert t.transform(X) is X


def test_refits_keep_features_and_earlier_records():
    t = step("Inter-Quartile Range", "Mean").fit(pd.DataFrame({"a": [1, 2, 3, 4, 100]}))
    with pytest.raises(KeyError):
        t.fit(pd.DataFrame({"z": [1.0, 2.0]}))  # the first frame's columns are fitted again
    t.numeric_features = ["absent"]
    with pytest.raises(KeyError):
        t.fit(pd.DataFrame({"a": [1.0]}))
    assert t.config["outliers_exist"] is False and "a" in t.config
    X = pd.DataFrame({"a": [1, 100]})
    t.transform(X)  # records of an earlier fit stay, but the flag says none exist
    assert t.config["a"]["outliers"] == [] and X["a"].tolist() == [1, 100]


def test_column_named_like_the_flag_is_never_tested():
    t = step().fit(pd.DataFrame({"outliers_exist": [1.0, 2.0], "a": [1.0, 2.0]}))
    assert t.config == {"outliers_exist": True, "a": t.config["a"]}
    assert t.transform(pd.DataFrame({"a": [1.0]}))["a"].tolist() == [1.0]


@pytest.mark.parametrize(
    "features, X, error",
    # a text column fails in the library's mean
    [(None, pd.DataFrame({"a": [1.0]}), TypeError), (["t"], pd.DataFrame({"t": ["x", "y"]}), TypeError)],
)
def test_fit_failures(features, X, error):
    with pytest.raises(error):
        step(numeric_features=features).fit(X)


def test_stored_form():
    assert str(inspect.signature(OutlierHandling)) == (
        "(logger, detection_method='Factor Method', handling_method='Mean', custom_dict={}, numeric_features=[])")
    t = OutlierHandling(LOGGER)
    assert t.config == {} and t.config is not OutlierHandling(LOGGER).config
    assert set(t.get_params()) == {"logger", "detection_method", "handling_method", "custom_dict", "numeric_features"}
    assert isinstance(clone(t), OutlierHandling)
    t.fit(pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [1, 2, 3]}))
    assert t.get_params()["numeric_features"] == ["a", "b"]
    t.transform(pd.DataFrame({"a": [1.0, 2.0], "b": [1, 2]}))
    back = pickle.loads(pickle.dumps(t))
    assert type(back) is OutlierHandling and list(back.config) == ["outliers_exist", "a", "b"]
    assert set(vars(back)) == {"logger", "detection_method", "handling_method", "custom_dict",
                               "numeric_features", "config"}
