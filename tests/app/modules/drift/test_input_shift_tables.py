"""The drift object: construction, feature mismatch, statistics and category distributions."""
import inspect
import logging

import numpy as np
import pandas as pd
import pytest

from app.modules.drift import input_shift
from app.modules.drift.input_shift import DataDriftV2
from modules.readwritedata.artifact_io import write_object


def schema(*rows):
    return pd.DataFrame(rows, columns=["colName", "dataType", "missing"])


BASELINE_SCHEMA = schema(("d", "Decimal", 0), ("a", "Integer", 1), ("b", "Categorical", 0),
                         ("target", "Categorical", 0), ("ok", "Boolean", 2), ("note", "Text", 0))
INCOMING_SCHEMA = schema(("a", "Integer", 0), ("b", "CATEGORICAL", 0), ("extra", "Decimal", 3),
                         ("ok", "boolean", 0), ("note", "Text", 0))


@pytest.fixture
def baseline():
    return pd.DataFrame({"d": [1.5, 2.5, np.nan, 4.0], "a": [1, 2, 3, 4], "b": ["x", "y", "x", None],
                         "target": ["p", "q", "p", "p"], "ok": [True, False, True, True],
                         "note": ["one", "two", "three", "four"]})


@pytest.fixture
def incoming():
    return pd.DataFrame({"a": [2, 2, 5], "extra": [0.1, 0.2, 0.3], "b": ["y", "z", "z"],
                         "ok": [False, False, True], "note": ["x", "y", "z"]})


def test_the_module_binds_its_collaborators():
    from ov_core.plotting import PlotText
    from ov_core.tabular_data import calculate_statistics
    from modules.logger.logger import logger
    from modules.readwritedata.artifact_io import read_object
    assert input_shift.read_object is read_object and input_shift.logger is logger
    assert input_shift.calculate_statistics is calculate_statistics and input_shift.PlotText is PlotText
    assert input_shift.StandardScaler.__name__ == "StandardScaler"
    assert DataDriftV2.__module__ == "app.modules.drift.input_shift"
    assert DataDriftV2.__doc__ == "computes data drift"
    assert str(inspect.signature(DataDriftV2)) == (
        "(baseline_schema, incoming_schema, baseline_data, incoming_data, indep_variable, dep_feature=None)")
    assert str(inspect.signature(DataDriftV2.compute_psi)) == (
        "(expected, actual, selected_threshold, frequency_computed=False)")


def test_construction_keeps_frames_and_reads_paths(tmp_path, baseline, incoming, monkeypatch):
    drift = DataDriftV2(BASELINE_SCHEMA, INCOMING_SCHEMA, baseline, incoming, ["a"], "target")
    assert drift.baseline_data is baseline and drift.incoming_data is incoming
    assert drift.baseline_schema is BASELINE_SCHEMA and drift.indep_features == ["a"]
    assert drift.dep_feature == "target"

    path = str(tmp_path / "baseline.pkl")
    write_object(baseline, path)
    drift = DataDriftV2(BASELINE_SCHEMA, INCOMING_SCHEMA, path, incoming, ["a"])
    pd.testing.assert_frame_equal(drift.baseline_data, baseline)
    assert drift.dep_feature is None

    calls = []
    monkeypatch.setattr(input_shift, "read_object", lambda p: calls.append(p) or "read " + p)
    drift = DataDriftV2(baseline_schema=1, incoming_schema=2, baseline_data="b.pkl",
                        incoming_data="i.pkl", indep_variable=None)
    assert calls == ["b.pkl", "i.pkl"] and drift.incoming_data == "read i.pkl"


def rows(table, *names):
    return [table[table["colName"] == n].iloc[0].to_dict() for n in names]


@pytest.mark.parametrize("indep, dep, missing, extra", [
    (["a", "b", "ok", "note", "extra"], None, [], []),
    (["a", "b", "ok", "note"], "extra", [], []),
    (["a", "b", "ok", "note", "extra"], "target", ["target"], []),
    (["b", "d", "a"], "target", ["d", "target"], ["extra", "ok", "note"]),  # schema order
    (["a", "b", "ok", "note", "no_schema_row"], None, [], ["extra"]),
])
def test_feature_mismatch(baseline, incoming, indep, dep, missing, extra):
    drift = DataDriftV2(BASELINE_SCHEMA, INCOMING_SCHEMA, baseline, incoming, indep, dep)
    result = drift.feature_mismatch()
    assert result == {"missingFeatures": rows(BASELINE_SCHEMA, *missing),
                      "extraFeatures": rows(INCOMING_SCHEMA, *extra)}
    assert list(result) == ["missingFeatures", "extraFeatures"]
    assert drift.feature_mismatch() == result


def test_feature_mismatch_reads_the_current_frames(baseline, incoming):
    drift = DataDriftV2(BASELINE_SCHEMA, INCOMING_SCHEMA, baseline, incoming, ["a", "b", "ok", "note"])
    assert drift.feature_mismatch()["extraFeatures"] == rows(INCOMING_SCHEMA, "extra")
    drift.incoming_data = incoming.drop(columns=["extra", "a"])
    assert drift.feature_mismatch() == {"missingFeatures": rows(BASELINE_SCHEMA, "a"), "extraFeatures": []}
    drift.indep_features = ("a",)
    with pytest.raises(TypeError):
        drift.feature_mismatch()


def test_statistics_side_by_side(baseline, incoming):
    drift = DataDriftV2(BASELINE_SCHEMA, INCOMING_SCHEMA, baseline, incoming, ["a"])
    stats = drift.compute_stats("a")
    assert list(stats) == ["baselineStats", "incomingStats"]
    assert "missing" not in stats["baselineStats"]
    assert list(stats["baselineStats"]) == list(stats["incomingStats"])
    assert stats["baselineStats"]["mean"] == 2.5 and stats["incomingStats"]["max"] == 5.0
    # a list of row maps serves as a schema too
    drift.baseline_schema = BASELINE_SCHEMA.to_dict("records")
    assert drift.compute_stats(feature="a") == stats
    # the replaced frame is the one described
    drift.incoming_data = incoming.assign(a=[7, 7, 7])
    assert drift.compute_stats("a")["incomingStats"]["mean"] == 7.0


def test_statistics_fill_missing_and_one_sided_values(baseline, incoming, monkeypatch):
    answers = iter([pd.DataFrame({"colName": ["a"], "missing": [0], "mean": [np.nan]}),
                    pd.DataFrame({"colName": ["a"], "missing": [0], "mean": [3.0], "skew": [0.5]})])
    monkeypatch.setattr(input_shift, "calculate_statistics", lambda request: next(answers))
    drift = DataDriftV2(BASELINE_SCHEMA, INCOMING_SCHEMA, baseline, incoming, ["a"])
    assert drift.compute_stats("a") == {"baselineStats": {"colName": "a", "mean": "", "skew": ""},
                                        "incomingStats": {"colName": "a", "mean": 3.0, "skew": 0.5}}


def test_statistics_failures_give_an_empty_map(baseline, incoming, monkeypatch, caplog):
    calls = []
    real = input_shift.calculate_statistics
    monkeypatch.setattr(input_shift, "calculate_statistics", lambda request: calls.append(1) or real(request))
    drift = DataDriftV2(BASELINE_SCHEMA, INCOMING_SCHEMA, baseline, incoming, ["a"])
    with caplog.at_level(logging.INFO):
        assert drift.compute_stats("d") == {}  # not an incoming column
    assert calls == [1]
    [line] = [r for r in caplog.records if r.getMessage().startswith("error at computing feature wise stats ")]
    assert line.levelno == logging.INFO and line.getMessage().endswith("\"None of [Index(['d'], dtype='object')] are in the [columns]\"")
    calls.clear()
    assert drift.compute_stats("extra") == {}  # not a baseline column
    assert calls == []
    monkeypatch.setattr(input_shift, "calculate_statistics",
                        lambda request: pd.DataFrame({"missing": [0, 0], "mean": [1.0, 2.0]}))
    assert drift.compute_stats("a") == {}  # two rows for one side


def test_category_distribution_of_independent_features(baseline, incoming):
    drift = DataDriftV2(BASELINE_SCHEMA, INCOMING_SCHEMA, baseline, incoming, ["a", "b", "ok", "note", "d"],
                        "target")
    result = drift.get_categorical_distribution()
    assert result == {
        "baselineCategories": {"b": {"levels": ["x", "y"], "percentage": [66.67, 33.33]},
                               "ok": {"levels": [True, False], "percentage": [75.0, 25.0]}},
        "incomingCategories": {"b": {"levels": ["z", "y"], "percentage": [66.67, 33.33]},
                               "ok": {"levels": [False, True], "percentage": [66.67, 33.33]}},
    }
    assert drift.get_categorical_distribution("x", False, True, ["p"]) == result
    drift.incoming_schema = INCOMING_SCHEMA.assign(dataType="Decimal")
    assert drift.get_categorical_distribution()["incomingCategories"] == {}
    drift.baseline_schema = BASELINE_SCHEMA.assign(dataType="Text")
    assert drift.get_categorical_distribution() == "No categorical features"


def test_category_distribution_of_target_frames(baseline, incoming):
    drift = DataDriftV2(BASELINE_SCHEMA, INCOMING_SCHEMA, baseline, incoming, None, "target")
    drift.baseline_data = pd.DataFrame({"target": ["a", "a", "b"]})
    drift.incoming_data = pd.DataFrame({"label": [np.nan, np.nan], "other": ["x", np.nan],
                                        "coded": pd.Categorical(["u", "u"], categories=["u", "unused"])})
    assert drift.get_categorical_distribution(feature="ignored", is_target=True) == {
        "baselineCategories": {"target": {"levels": ["a", "b"], "percentage": [66.67, 33.33]}},
        "incomingCategories": {"label": {"levels": [], "percentage": []},
                               "other": {"levels": ["x"], "percentage": [100.0]},
                               "coded": {"levels": ["u"], "percentage": [100.0]}},
    }


@pytest.mark.parametrize("class_names, baseline_pct, incoming_pct", [
    (["a", "b"], [25.0, 50.0], [0.0, 0.0]),
    (["", "c"], [75.0, 25.0], [0.0, 0.0]),
    ([], [], []),
])
def test_category_distribution_of_multilabel_targets(baseline, incoming, class_names, baseline_pct,
                                                     incoming_pct):
    drift = DataDriftV2(BASELINE_SCHEMA, INCOMING_SCHEMA, baseline, incoming, None, "labels")
    drift.baseline_data = pd.DataFrame({"labels": ["a,b", "b", None, "c"]})
    drift.incoming_data = pd.DataFrame({"labels": pd.Series([], dtype=object)})
    result = drift.get_categorical_distribution("labels", True, True, class_names)
    assert result == {"baselineCategories": {"labels": {"levels": class_names, "percentage": baseline_pct}},
                      "incomingCategories": {"labels": {"levels": class_names, "percentage": incoming_pct}}}


def test_multilabel_substrings_and_null_key(baseline, incoming):
    drift = DataDriftV2(BASELINE_SCHEMA, INCOMING_SCHEMA, baseline, incoming, None, "labels")
    drift.baseline_data = drift.incoming_data = pd.DataFrame({"labels": ["cat", "dog", 7, "Cat"]})
    result = drift.get_categorical_distribution(is_target=True, is_multilabel=1, class_names=["a", "Ca"])
    assert result["baselineCategories"] == {None: {"levels": ["a", "Ca"], "percentage": [50.0, 25.0]}}


@pytest.mark.parametrize("change, call", [
    (lambda d: setattr(d, "incoming_data", d.incoming_data.drop(columns=["b"])), {}),
    (lambda d: None, {"is_target": True, "is_multilabel": True}),  # no class names
    (lambda d: None, {"is_target": True, "is_multilabel": True, "class_names": ["a", 3]}),
    (lambda d: setattr(d, "dep_feature", "a"), {"is_target": True, "is_multilabel": True,
                                                 "class_names": ["a"]}),  # numbers, not texts
    (lambda d: setattr(d, "baseline_data", None), {"is_target": True}),
])
def test_category_distribution_failures(baseline, incoming, caplog, change, call):
    drift = DataDriftV2(BASELINE_SCHEMA, INCOMING_SCHEMA, baseline, incoming, ["b", "a"], "target")
    change(drift)
    with caplog.at_level(logging.ERROR):
        assert drift.get_categorical_distribution(**call) is None
    [line] = [r for r in caplog.records if r.getMessage().startswith("Error at computing categories ")]
    assert line.exc_info
