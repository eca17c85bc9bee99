"""Resampling transformer: aggregation words, series ids, dropped rows, rounding, get_index."""
import pickle

import numpy as np
import pandas as pd
import pytest

from orvalis.resampling import ResamplingTransformer

NAN = np.nan


def make(word, rule="2D", ids=None):
    return ResamplingTransformer(None, {"aggregationFunction": word, "resamplingMethod": rule}, ids)


@pytest.fixture
def gappy():
    """Days 1, 2, 3 and 7 of January: with rule "2D" the bin of the 5th holds no row."""
    index = pd.DatetimeIndex(["2020-01-01", "2020-01-02", "2020-01-03", "2020-01-07"], name="ts")
    return pd.DataFrame({"v": [1.0, 3.0, 2.0, 6.0]}, index=index)


# Expected value per bin label (day of January) after incomplete rows are dropped.
@pytest.mark.parametrize(
    "word, expected",
    [
        ("mean", {1: 2.0, 3: 2.0, 7: 6.0}),
        ("median", {1: 2.0, 3: 2.0, 7: 6.0}),
        ("min", {1: 1.0, 3: 2.0, 7: 6.0}),
        ("max", {1: 3.0, 3: 2.0, 7: 6.0}),
        ("std", {1: 1.414}),
        ("var", {1: 2.0}),
        ("sum", {1: 4.0, 3: 2.0, 5: 0.0, 7: 6.0}),
        ("count", {1: 2, 3: 1, 5: 0, 7: 1}),
        ("nunique", {1: 2, 3: 1, 5: 0, 7: 1}),
        ("bfill", {1: 1.0, 3: 2.0, 5: 6.0, 7: 6.0}),
        ("ffill", {1: 1.0, 3: 2.0, 5: 2.0, 7: 6.0}),
        ("pad", {1: 1.0, 3: 2.0, 5: 2.0, 7: 6.0}),
        ("first", {1: 1.0, 3: 2.0, 7: 6.0}),
        ("last", {1: 3.0, 3: 2.0, 7: 6.0}),
    ],
)
def test_aggregation_words(gappy, word, expected):
    t = make(word)
    out = t.transform(gappy)
    assert list(out.columns) == ["v"]
    assert [d.day for d in out.index] == list(expected)
    assert out["v"].tolist() == list(expected.values())
    assert out.index.name == "ts"
    assert t.get_index.equals(out.index)
    if word in ("count", "nunique"):
        assert out["v"].dtype == np.int64


@pytest.mark.parametrize("word", ["Mean", "average", None, pd.NA, ["mean"], "\ud800"])
def test_other_words_give_open_high_low_close(gappy, word):
    out = make(word).transform(gappy)
    assert out.columns.tolist() == [("v", "open"), ("v", "high"), ("v", "low"), ("v", "close")]
    assert out.loc["2020-01-01"].tolist() == [1.0, 3.0, 1.0, 3.0]


def test_series_ids_leave_the_callers_frame_and_come_back_constant(gappy):
    frame = gappy.assign(store=7, region=7, label="north")
    t = make("sum", ids=["label", "store", "region"])
    out = t.transform(frame)
    assert frame.columns.tolist() == ["v"]
    assert out.columns.tolist() == ["v", "label", "store", "region"]
    # The empty bin of the 5th is kept by "sum" and gets the ids too.
    assert len(out) == 4
    assert out["store"].tolist() == out["region"].tolist() == [7] * 4
    assert out["label"].tolist() == ["north"] * 4
    assert out["store"].dtype == np.int64


@pytest.mark.parametrize("ids", [None, "none"])
def test_without_ids_every_column_is_aggregated(gappy, ids):
    frame = gappy.assign(store=1.0)
    before = frame.copy()
    out = make("max", ids=ids).transform(frame)
    pd.testing.assert_frame_equal(frame, before)
    assert out.columns.tolist() == ["v", "store"]


@pytest.mark.parametrize(
    "word, values",
    [
        ("mean", None),
        ("ffill", [1.0] * 24 + [2.0]),
        ("pad", [1.0] * 24 + [2.0]),
        ("bfill", [1.0] + [2.0] * 24),
    ],
)
def test_upsampling_to_hours(word, values):
    frame = pd.DataFrame({"v": [1.0, 2.0]}, index=pd.to_datetime(["2021-03-01", "2021-03-02"]))
    out = make(word, rule="H").transform(frame)
    if values is None:  # the new hours hold no value and are dropped
        assert out.index.tolist() == frame.index.tolist()
    else:
        assert len(out) == 25 and out["v"].tolist() == values


def test_float_columns_are_rounded_to_three_places_others_kept():
    index = pd.date_range("2022-01-01", periods=3, freq="D")
    frame = pd.DataFrame(
        {
            "f32": np.array([1.23456, 0.0625, 2.5], dtype="float32"),
            "f64": [1.0006, 0.0625, -2.0004],
            "i": np.array([1, 2, 3], dtype="int32"),
        },
        index=index,
    )
    out = make("first", rule="D").transform(frame)
    assert out.dtypes.tolist() == [np.float64, np.float64, np.int32]
    assert out["f32"].tolist() == [1.235, 0.062, 2.5]  # halves go to the even neighbour
    assert out["f64"].tolist() == [1.001, 0.062, -2.0]
    assert out["i"].tolist() == [1, 2, 3]


def test_get_index_and_fit(gappy):
    t = make("mean")
    assert t.get_index == []
    assert t.fit(gappy) is t and t.get_index == []
    first = t.transform(gappy.copy())
    assert t.get_index is not None and t.get_index.equals(first.index)
    pd.testing.assert_frame_equal(make("mean").fit_transform(gappy.copy(), extra=1), first)
    t.transform(gappy.iloc[:2].copy())
    assert len(t.get_index) == 1


def test_settings_are_copied_once_at_construction():
    config = {"aggregationFunction": "mean", "resamplingMethod": "D", "other": 1}
    t = ResamplingTransformer(None, config, None)
    config["aggregationFunction"] = "sum"
    t.resampling_obj = {"aggregationFunction": "max", "resamplingMethod": "W"}
    assert (t.aggregation_function, t.resampling_method) == ("mean", "D")
    assert list(vars(t)) == [
        "logger", "resampling_obj", "aggregation_function", "resampling_method", "get_index", "timeseries_ids"
    ]


@pytest.mark.parametrize(
    "config, missing",
    [({}, "aggregationFunction"), ({"aggregationFunction": "mean"}, "resamplingMethod"),
     ({"resamplingMethod": "D"}, "aggregationFunction")],
)
def test_missing_settings_fail_at_construction(config, missing):
    with pytest.raises(KeyError, match=missing):
        ResamplingTransformer(None, config, None)


def test_failures_reach_the_caller(gappy):
    frame = gappy.assign(store=1)
    with pytest.raises(KeyError):
        make("mean", ids=["shop"]).transform(frame)
    assert "store" in frame.columns  # nothing changed before the selection failed

    t = make("mean", ids=["store"])
    t.transform(frame.copy())
    kept = t.get_index
    plain = frame.reset_index(drop=True)
    with pytest.raises(TypeError):  # not a time index
        t.transform(plain)
    assert "store" not in plain.columns and t.get_index is kept
    with pytest.raises(ValueError):
        make("mean", rule="fortnight").transform(gappy.copy())


def test_pickles_with_its_attributes(gappy):
    t = make("sum", ids=["store"])
    t.transform(gappy.assign(store=3))
    back = pickle.loads(pickle.dumps(t))
    assert type(back) is ResamplingTransformer
    assert vars(back).keys() == vars(t).keys()
    assert back.get_index.equals(t.get_index) and back.timeseries_ids == ["store"]
    pd.testing.assert_frame_equal(back.transform(gappy.assign(store=3)), t.transform(gappy.assign(store=3)))
