"""Numeric, categorical and textual drift over lists of features."""
import logging

import numpy as np
import pandas as pd
import pytest

from app.modules.drift.input_shift import DataDriftV2
from tests.app.modules.drift.plain_drift import plain_numeric_drift, plain_psi

ABSENT = "feature absent in incoming data"


@pytest.fixture
def drift():
    return DataDriftV2(None, None, pd.DataFrame(), pd.DataFrame(), None)


@pytest.fixture
def frames():
    rng = np.random.default_rng(0)
    baseline = pd.DataFrame({
        "x": rng.normal(0, 1, 200),
        "y": rng.integers(0, 10, 200).astype(float),
        "flat": np.full(200, 4.0),
        "only_baseline": rng.normal(0, 1, 200),
    })
    incoming = pd.DataFrame({
        "x": rng.normal(0.5, 1, 100),
        "y": rng.integers(0, 10, 100).astype(float),
        "flat": np.full(100, 4.0),
        "empty": np.full(100, np.nan),
        "only_incoming": rng.normal(0, 1, 100),
    })
    incoming.loc[::10, "y"] = np.nan
    return baseline, incoming


def test_numeric_stability_index_per_feature(drift, frames, caplog):
    baseline, incoming = frames
    before = baseline.copy(), incoming.copy()
    features = ["x", "missing", "empty", "y", "only_incoming", "flat", "x"]
    with caplog.at_level(logging.ERROR):
        result = drift.compute_numeric_drift(baseline, incoming, features, "PSI", ">0.2", None)
    assert list(result) == ["x", "missing", "empty", "y", "only_incoming", "flat"]
    x_index = DataDriftV2.compute_psi(baseline["x"], incoming["x"].dropna(), ">0.2")
    assert result["x"] == {"status": "success", "message": None,
                           "drift_value": x_index[0], "has_drifted": int(x_index[1])}
    assert list(result["x"]) == ["status", "message", "drift_value", "has_drifted"]
    assert result["missing"] == {"status": "fail", "message": ABSENT}
    assert result["empty"] == {"status": "fail", "message": "feature is empty"}
    y_index = DataDriftV2.compute_psi(baseline["y"], incoming["y"].dropna(), ">0.2")
    assert result["y"]["drift_value"] == y_index[0] and result["y"]["has_drifted"] == int(y_index[1])
    assert result["only_incoming"] == {"status": "fail", "message": "'only_incoming'", "drift_value": None}
    assert result["flat"]["status"] == "fail" and result["flat"]["drift_value"] is None
    assert "at least two distinct values" in result["flat"]["message"]
    failures = [r for r in caplog.records if r.getMessage() == "error at computing std drift:"]
    assert len(failures) == 2 and all(r.exc_info for r in failures)
    pd.testing.assert_frame_equal(baseline, before[0])
    pd.testing.assert_frame_equal(incoming, before[1])


@pytest.mark.parametrize("labels, drift_threshold, drifted", [
    (29, 29, 0),  # 28.999999999999996 is below 29
    (7, 7, 1),    # 7.000000000000001 reaches 7
    (0, 0, 1),    # a threshold of 0 marks every measured feature
])
def test_z_score_share_against_the_drift_threshold(drift, labels, drift_threshold, drifted):
    baseline = pd.DataFrame({"v": [0.0, 2.0]})
    incoming = pd.DataFrame({"v": [10.0] * labels + [1.0] * (100 - labels)})
    for name in ("std", "STD", "Std"):
        result = drift.compute_numeric_drift(baseline, incoming, ["v"], name, 3, drift_threshold)
        assert result["v"]["has_drifted"] == drifted
        assert result["v"]["drift_value"] == list(range(labels))


def test_z_score_share_counts_every_incoming_row(drift):
    baseline = pd.DataFrame({"v": [0.0, 2.0]})
    # 10 rows, 5 missing the feature, one beyond the limit: 10 per cent, not 20
    incoming = pd.DataFrame({"v": [np.nan] * 5 + [1.0] * 4 + [9.0]}, index=range(20, 30))
    result = drift.compute_numeric_drift(baseline, incoming, ["v"], "std", 3, 10.0)
    assert result["v"] == {"status": "success", "message": None, "drift_value": [29], "has_drifted": 1}
    assert drift.compute_numeric_drift(baseline, incoming, ["v"], "std", 3, 10.5)["v"]["has_drifted"] == 0


def test_z_score_without_drift_threshold_fails_each_feature(drift, caplog):
    baseline = pd.DataFrame({"v": [0.0, 2.0], "w": [1.0, 3.0]})
    incoming = pd.DataFrame({"v": [1.0], "w": [2.0]})
    result = drift.compute_numeric_drift(baseline, incoming, ["v", "w"], "std", 3, None)
    for name in ("v", "w"):
        assert result[name]["status"] == "fail" and result[name]["drift_value"] is None
        assert "not supported between instances of 'float' and 'NoneType'" in result[name]["message"]


def test_numeric_drift_errors_outside_a_feature_reach_the_caller(drift):
    with pytest.raises(TypeError):
        drift.compute_numeric_drift(pd.DataFrame(), pd.DataFrame({"a": [1.0]}), None, "psi", ">0.2", 5)


def categorical_frames():
    baseline = pd.DataFrame({"colour": ["red", "blue", "red", "blue"], "size": ["s", "m", "l", None],
                             "same": ["a", "b", "a", "b"]})
    incoming = pd.DataFrame({"colour": ["green", "red", None, "green", "black"],
                             "size": ["s", "m", "xl", "xl", None], "same": ["a", "b", "a", "b", "a"],
                             "new": list("abcde")})
    return baseline, incoming


def test_categorical_drift_all_checks(drift):
    baseline, incoming = categorical_frames()
    before = baseline.copy(), incoming.copy()
    result = drift.compute_categorical_drift(baseline, incoming, ["colour", "absent", "size", "colour"],
                                             True, True, True, ">0.2")
    colour_index = DataDriftV2.compute_psi(baseline["colour"].dropna(), incoming["colour"].dropna(), ">0.2")
    colour = {"colName": "colour", "message": None, "status": "success",
              "newCategories": ["green", "black"], "isCardinalityChanged": True,
              "metricValue": colour_index[0], "hasDrifted": int(colour_index[1])}
    assert result[0] == colour and result[3] == colour
    assert list(result[0]) == list(colour)
    assert result[1] == {"colName": "absent", "message": ABSENT, "status": "fail", "newCategories": None,
                         "isCardinalityChanged": False, "metricValue": None}
    assert result[2]["newCategories"] == ["xl"] and result[2]["isCardinalityChanged"] is False
    pd.testing.assert_frame_equal(baseline, before[0])
    pd.testing.assert_frame_equal(incoming, before[1])


@pytest.mark.parametrize("switches, expected", [
    ((False, False, False), {"newCategories": None, "isCardinalityChanged": False}),
    ((True, False, False), {"newCategories": ["green", "black"], "isCardinalityChanged": False}),
    ((False, True, False), {"newCategories": None, "isCardinalityChanged": True}),
])
def test_categorical_drift_without_stability_index_keeps_fail(drift, switches, expected):
    baseline, incoming = categorical_frames()
    [entry] = drift.compute_categorical_drift(baseline, incoming, ["colour"], *switches, ">0.2")
    assert entry == {"colName": "colour", "message": None, "status": "fail", **expected, "metricValue": None}


def test_categorical_cardinality_counts_distinct_present_values(drift):
    baseline = pd.DataFrame({"c": ["red", "blue"]})
    incoming = pd.DataFrame({"c": ["green", "black", None]})
    [entry] = drift.compute_categorical_drift(baseline, incoming, ["c"], True, True, False, ">0.2")
    assert entry["isCardinalityChanged"] is False
    assert entry["newCategories"] == ["green", "black"]
    same = pd.DataFrame({"c": ["blue", "red", "red"]})
    [entry] = drift.compute_categorical_drift(baseline, same, ["c"], True, False, False, ">0.2")
    assert entry["newCategories"] == []


@pytest.mark.parametrize("switches", [(False, False, True), (True, True, True), (True, False, False)])
def test_categorical_failure_stays_in_its_entry(drift, switches):
    baseline, incoming = categorical_frames()
    result = drift.compute_categorical_drift(baseline, incoming, ["new", "same"], *switches, ">0.2")
    assert result[0]["status"] == "fail" and result[0]["message"] == "'new'"
    assert result[0]["metricValue"] is None and "hasDrifted" not in result[0]
    assert result[1]["message"] is None
    assert result[1]["status"] == ("success" if switches[2] else "fail")


def test_categorical_stability_index_failure(drift):
    baseline, incoming = categorical_frames()
    [entry] = drift.compute_categorical_drift(baseline, incoming, ["same"], True, True, True, None)
    assert entry["status"] == "fail" and entry["metricValue"] is None and "hasDrifted" not in entry
    assert "lower" in entry["message"]
    assert entry["newCategories"] == [] and entry["isCardinalityChanged"] is False


def test_empty_feature_lists(drift):
    frame = pd.DataFrame({"a": [1.0]})
    assert drift.compute_numeric_drift(frame, frame, [], "psi", ">0.2", 1) == {}
    assert drift.compute_categorical_drift(frame, frame, [], True, True, True, ">0.2") == []
    assert drift.compute_textual_drift(frame, frame, [], ">0.2") == []


def test_textual_drift(drift):
    baseline = pd.DataFrame({"t": ["red fox", "red dog", None, "blue fox"], "gone": ["a"] * 4})
    incoming = pd.DataFrame({"t": ["red fox", "red dog", None, "blue fox"], "only": ["b"] * 4})
    before = baseline.copy(), incoming.copy()
    result = drift.compute_textual_drift(baseline, incoming, ["t", "absent", "only", "t"], ">0.2")
    assert result[0] == {"colName": "t", "message": None, "status": "success", "metricValue": 0.0,
                         "hasDrifted": 0}
    assert result[3] == result[0]
    assert result[1] == {"colName": "absent", "message": ABSENT, "status": "fail"}
    assert result[2] == {"colName": "only", "message": "'only'", "status": "fail", "metricValue": None}
    pd.testing.assert_frame_equal(baseline, before[0])
    pd.testing.assert_frame_equal(incoming, before[1])


def test_textual_rates_over_column_length_and_every_word(drift):
    # ten rows, four missing: "red" has the rate 3/10
    baseline = pd.DataFrame({"t": ["red"] * 3 + ["blue"] * 3 + [None] * 4})
    incoming = pd.DataFrame({"t": ["red", "red", "green", "green", "green"]})
    [entry] = drift.compute_textual_drift(baseline, incoming, ["t"], "<0.1")
    e = pd.Series([0.3, 0.3], index=["red", "blue"])
    # blue takes 0; green, no baseline word, reaches the index as a key the baseline lacks
    a = pd.Series([0.4, 0.0, 0.6], index=["red", "blue", "green"])
    expected = DataDriftV2.compute_psi(e, a, "<0.1", frequency_computed=True)
    assert entry["metricValue"] == expected[0] and entry["hasDrifted"] == int(expected[1])
    assert expected[0] == round((0.4 - 0.3) * np.log(1 + 4 / 3) + (0.6 - 0.3) * np.log(3), 2)


@pytest.mark.parametrize("baseline, incoming", [
    (["cheap flights to rome", "cheap hotels in paris"], ["quarterly earnings beat forecasts", "shares rallied"]),
    (["red fox", "red dog"] * 20, ["blue whale"] * 40),
])
def test_disjoint_vocabularies_have_drifted(drift, baseline, incoming):
    [entry] = drift.compute_textual_drift(pd.DataFrame({"t": baseline}), pd.DataFrame({"t": incoming}), ["t"], ">0.2")
    assert entry["status"] == "success" and entry["hasDrifted"] == 1 and entry["metricValue"] >= 0.2


def fair_survey():
    import statsmodels.api as sm

    frame = sm.datasets.fair.load_pandas().data
    frame["occupation"] = frame["occupation"].astype(int).astype(str)
    frame["religious"] = frame["religious"].map({1: "not", 2: "mildly", 3: "fairly", 4: "strongly"})
    return frame


def gapminder():
    import plotly.data

    return plotly.data.gapminder()


# Levels with only a handful of rows per half (gapminder's 142 countries, 6 rows each) give
# an index near 0.17 between halves by sampling noise alone; the features here have enough
# rows per level.
@pytest.mark.parametrize("data_set, numeric, categorical, text", [
    (gapminder, ["year", "lifeExp", "pop", "gdpPercap"], ["continent"], ["continent"]),
    (fair_survey, ["age", "yrs_married", "children", "affairs", "educ"], ["occupation", "religious"], ["religious"]),
])
def test_two_random_halves_of_one_data_set_have_not_drifted(drift, data_set, numeric, categorical, text):
    frame = data_set()
    half = frame.sample(frac=0.5, random_state=5)
    other = frame.drop(half.index)
    results = list(drift.compute_numeric_drift(half, other, numeric, "psi", "<0.1", None).values())
    results += drift.compute_categorical_drift(half, other, categorical, False, False, True, "<0.1")
    results += drift.compute_textual_drift(half, other, text, "<0.1")
    indexes = [r.get("drift_value", r.get("metricValue")) for r in results]
    assert all(r.get("has_drifted", r.get("hasDrifted")) == 1 for r in results), indexes
    assert max(indexes) < 0.1


def labels(counts, make=lambda v: v):
    """A column of class labels, `counts` rows of each class in order (0, 1, ...)."""
    return [make(label) for label, n in enumerate(counts) for _ in range(n)]


# Classes as numbers are compared as categories, as their texts are: two classes at 97/3
# against 62/38 have drifted, which no pair of decile bins can tell.
@pytest.mark.parametrize("make, dtype", [
    (int, "int64"), (float, "float64"), (bool, "bool"), (int, "Int64"), (int, "uint8"),
])
@pytest.mark.parametrize("baseline_counts, incoming_counts, incoming_extra", [
    ((97, 3), (62, 38), []),
    ((50, 50), (50, 50), []),
    ((60, 30, 10), (20, 30, 45), [7, 7, 7, 7, 7]),  # an unseen class is pooled as with texts
])
def test_categorical_index_of_numbers_is_that_of_their_texts(drift, make, dtype, baseline_counts, incoming_counts,
                                                            incoming_extra):
    if dtype == "bool" and (len(baseline_counts) > 2 or incoming_extra):
        pytest.skip("two classes only")
    baseline = pd.DataFrame({"c": pd.Series(labels(baseline_counts, make), dtype=dtype)})
    incoming = pd.DataFrame({"c": pd.Series(labels(incoming_counts, make) + incoming_extra, dtype=dtype)})
    [entry] = drift.compute_categorical_drift(baseline, incoming, ["c"], True, True, True, ">0.2")
    as_text = baseline.astype(str).astype(object), incoming.astype(str).astype(object)
    [text_entry] = drift.compute_categorical_drift(*as_text, ["c"], False, False, True, ">0.2")
    assert entry["status"] == "success"
    assert (entry["metricValue"], entry["hasDrifted"]) == (text_entry["metricValue"], text_entry["hasDrifted"])
    assert (entry["metricValue"], bool(entry["hasDrifted"])) == plain_psi(*(f["c"].astype(str) for f in as_text), ">0.2")
    if baseline_counts == (97, 3):
        assert entry["hasDrifted"] == 1
    assert entry["newCategories"] == sorted(set(incoming_extra))


def test_compute_psi_called_directly_keeps_the_numeric_path_for_numbers():
    baseline, incoming = pd.Series(labels((97, 3))), pd.Series(labels((62, 38)))
    # two classes give one decile bin, which holds every value on both sides
    assert DataDriftV2.compute_psi(baseline, incoming, ">0.2") == (0.0, False)


@pytest.mark.parametrize("baseline, incoming", [
    (pd.Series([None, None], dtype=object), pd.Series(["a", "b", "a"])),
    (pd.Series([np.nan, np.nan]), pd.Series(["a", "b", "a"])),
    (pd.Series([], dtype=object), pd.Series(["a", "b", "a"])),
    (pd.Series([np.nan, np.nan]), pd.Series([1.0, 2.0, 1.0])),
    (pd.Series(["a", "b"]), pd.Series([None, None], dtype=object)),  # nothing came in
])
def test_an_empty_side_is_no_categorical_success(drift, baseline, incoming):
    [entry] = drift.compute_categorical_drift(pd.DataFrame({"c": baseline}), pd.DataFrame({"c": incoming}), ["c"],
                                              True, True, True, ">0.2")
    assert entry == {"colName": "c", "message": "feature is empty", "status": "fail",
                     "newCategories": [v for v in incoming.dropna().unique() if v not in set(baseline)],
                     "isCardinalityChanged": True, "metricValue": None}


@pytest.mark.parametrize("metric, threshold", [("psi", ">0.2"), ("std", 3)])
@pytest.mark.parametrize("incoming", [[1.0, 2.0], ["a", "b"]])
def test_an_all_missing_numeric_baseline_is_named_empty(drift, metric, threshold, incoming):
    baseline = pd.DataFrame({"n": [np.nan, np.nan, np.nan]})
    result = drift.compute_numeric_drift(baseline, pd.DataFrame({"n": incoming}), ["n"], metric, threshold, 5)
    assert result["n"]["status"] == "fail" and result["n"]["drift_value"] is None
    assert result["n"]["message"].startswith("the baseline is empty")
