"""The data-drift report and the drift summary, on a stored task whose incoming rows have
drifted amounts and a new shop."""
import json
import logging
import math
import re

import numpy as np
import pandas as pd
import pytest

from app.modules.drift.shift_digest import DriftReportV2
from tests.app.modules.drift.plain_drift import plain_numeric_drift
from tests.app.modules.drift.stored_tasks import INDEPENDENT, TRAIN

ALL_FAMILIES = {
    "numericFeatures": {"isSelected": True, "metric": "psi", "threshold": ">0.2"},
    "categoricalFeatures": {"isSelected": True, "newCategories": True, "metric": "psi", "threshold": ">0.2"},
    "textFeatures": {"isSelected": True, "threshold": ">0.2"},
}
OFF = {"isSelected": False}


def report_for(task):
    rows = [{"colName": name} for name in INDEPENDENT]
    return DriftReportV2(task.model_path, task.algo_type, task.pipeline_path, task.split_path, "label", rows,
                         task.multilabel, task.summary)


def z_labels(train, incoming, feature, limit):
    """Labels of the incoming rows beyond the z-score limit against the training rows."""
    base = train[feature]
    values = incoming[feature].dropna()
    return list(values.index[np.abs((values - base.mean()) / base.std(ddof=0)) > limit])


def test_every_family_measured(stored):
    task = stored["classification"]
    incoming = task.incoming.copy()
    given = incoming.copy()

    report = report_for(task).compute_input_shift(ALL_FAMILIES, task.schema, task.schema, task.baseline_path, incoming)

    pd.testing.assert_frame_equal(incoming, given)
    assert list(report) == ["numericDrift", "categoricalDrift", "textDrift", "incomingShape"]
    numeric = report["numericDrift"]
    assert {k: numeric[k] for k in ("metricName", "threshold", "driftThreshold")} == \
        {"metricName": "psi", "threshold": ">0.2", "driftThreshold": None}
    train = task.baseline.loc[TRAIN]
    plain = plain_numeric_drift(train, incoming, ["amount", "qty"], ">0.2")
    assert numeric["metricValues"] == [
        {"colName": name, "status": "success", "message": None, "metricValue": plain[name]["drift_value"],
         "hasDrifted": plain[name]["has_drifted"]} for name in ("amount", "qty")]
    assert numeric["metricValues"][0]["hasDrifted"] == 1  # the planted shift of the amounts
    # The target, typed Categorical, is not measured; the new shop is found.
    (shop,) = report["categoricalDrift"]["metricValues"]
    assert shop["colName"] == "shop" and shop["newCategories"] == ["west"] and shop["status"] == "success"
    assert [entry["colName"] for entry in report["textDrift"]["metricValues"]] == ["note"]
    assert report["incomingShape"] == {"rows": 40, "columns": 6}


@pytest.mark.parametrize(
    "families, monitored, expected",
    [
        ({"numericFeatures": OFF, "categoricalFeatures": OFF, "textFeatures": OFF}, None, {}),
        (ALL_FAMILIES, [], {}),
        # A boolean column, the target and unknown names are never measured here.
        (ALL_FAMILIES, ["ok", "label", "nothing", "qty"], {"numericDrift": ["qty"]}),
        (ALL_FAMILIES, {"shop", "note"}, {"categoricalDrift": ["shop"], "textDrift": ["note"]}),
    ],
)
def test_families_and_monitored_features(stored, families, monitored, expected):
    task = stored["classification"]
    report = report_for(task).compute_input_shift(families, task.schema, task.schema, task.baseline_path,
                                                  task.incoming_path, features_to_monitor=monitored)
    measured = {family: [entry["colName"] for entry in report[family]["metricValues"]]
                for family in ("numericDrift", "categoricalDrift", "textDrift") if report[family]}
    assert measured == expected


def test_absent_features_and_settings_words(stored):
    task = stored["regression"]
    families = {
        "numericFeatures": {"isSelected": True, "metric": "STD", "threshold": 1.0, "driftThreshold": 5},
        "categoricalFeatures": {"isSelected": True, "newCategories": False, "metric": "PSI", "threshold": ">0.2"},
        "textFeatures": OFF,
    }
    incoming = task.incoming.drop(columns=["qty"])
    report = report_for(task).compute_input_shift(families, task.schema, task.schema, task.baseline_path, incoming)

    # A target typed Decimal is not measured; an absent feature says so.
    amount, qty = report["numericDrift"]["metricValues"]
    assert qty == {"colName": "qty", "status": "fail", "message": "feature absent in incoming data",
                   "metricValue": None, "hasDrifted": None}
    # The z-score test reports the number of drifted incoming rows.
    assert amount["metricValue"] == len(z_labels(task.baseline.loc[TRAIN], incoming, "amount", 1.0))
    assert amount["hasDrifted"] == 1
    # Only "psi" exactly turns the categorical stability index on.
    (shop,) = report["categoricalDrift"]["metricValues"]
    assert shop["metricValue"] is None and "hasDrifted" not in shop
    assert report["incomingShape"] == {"rows": 40, "columns": 5}


def entry(drifted=None, name="f", status="success", value=None):
    item = {"colName": name, "status": status, "metricValue": value}
    if drifted is not None:
        item["hasDrifted"] = drifted
    return item


@pytest.mark.parametrize(
    "metric, entries, rows, message",
    [
        ("psi", [entry(1, "a"), entry(0, "b"), entry(0, "c"), entry(0, "d")], 10,
         "For the 4 feature(s), 25.0% features have drifted."),
        ("psi", [entry(1, "a", status="fail"), entry(1, "b"), entry(None, "c")], 10,
         "For the 3 feature(s), 33.33% features have drifted."),
        ("psi", [entry(1, "a"), entry(True, "b"), entry(0, "c")], 10,
         "For the 3 feature(s), 66.67% features have drifted."),
        ("psi", [entry(1, "a"), entry(1, "b"), entry(1, "c")], 10,
         "For the 3 feature(s), 100.0% features have drifted."),
        ("psi", [entry(1, "a", status="fail"), entry(0, "b"), entry()], 10,
         "For the 3 feature(s), 0.0% features have drifted."),
        # The same column twice counts once; the entries all count.
        ("psi", [entry(1, "a"), entry(1, "a"), entry(0, "b")], 10,
         "For the 3 feature(s), 33.33% features have drifted."),
        ("std", [entry(1, "a", value=[4, 7]), entry(1, "b", value=[7, 9]), entry(0, "c", value=[1])], 10,
         "For the 3 feature(s), 30.0% rows have drifted."),
        ("std", [entry(1, "a", value=["r1"])], 8, "For the 1 feature(s), 12.5% rows have drifted."),
        ("STD", [entry(1, "a", value=[1, 2, 3]), entry(0, "b")], 8, "For the 2 feature(s), 50.0% features have drifted."),
        # No incoming rows: no row has drifted.
        ("std", [entry(1, "a", value=[])], 0, "For the 1 feature(s), 0.0% rows have drifted."),
    ],
)
def test_family_summary_texts(metric, entries, rows, message):
    assert DriftReportV2.formulate_metric_summary(metric, entries, (rows, 3)) == {"metricName": metric, "message": message}


def test_an_empty_family_divides_by_zero():
    with pytest.raises(ZeroDivisionError):
        DriftReportV2.formulate_metric_summary(metric_name="psi", metric_values=[], incoming_shape=(5, 2))


def test_summary_of_a_data_drift_report(stored, caplog):
    task = stored["classification"]
    families = dict(ALL_FAMILIES, numericFeatures={"isSelected": True, "metric": "std", "threshold": 1.0,
                                                   "driftThreshold": 5})
    drift = report_for(task).compute_input_shift(families, task.schema, task.schema, task.baseline_path,
                                                 task.incoming_path)
    given = {key: dict(value) for key, value in drift.items()}

    with caplog.at_level(logging.INFO):
        by_path = report_for(task).compute_summary(task.schema, task.schema, task.baseline_path, task.incoming_path,
                                                   input_shift=drift)
    by_frame = report_for(task).compute_summary(task.schema, task.schema, task.baseline_path, task.incoming.copy(),
                                                drift)

    assert by_path == by_frame
    assert drift == given  # the data-drift report is read, not changed
    assert list(by_path) == ["featuresMismatch", "numericDrift", "categoricalDrift", "textDrift"]
    assert by_path["featuresMismatch"] == {"missingFeatures": [], "extraFeatures": [
        {"colName": "note", "dataType": "Text"}, {"colName": "ok", "dataType": "Boolean"}]}
    # The share of distinct incoming rows beyond the z-score limit in the drifted features.
    train = task.baseline.loc[TRAIN]
    drifted = [e["colName"] for e in drift["numericDrift"]["metricValues"] if e["hasDrifted"] == 1]
    assert drifted
    labels = {label for name in drifted for label in z_labels(train, task.incoming, name, 1.0)}
    share = round(len(labels) / 40 * 100, 2)
    assert by_path["numericDrift"] == {"metricName": "std",
                                       "message": f"For the 2 feature(s), {share!r}% rows have drifted."}
    assert share > 0
    shop_share = "100.0" if drift["categoricalDrift"]["metricValues"][0]["hasDrifted"] == 1 else "0.0"
    assert by_path["categoricalDrift"] == {"metricName": "psi",
                                           "message": f"For the 1 feature(s), {shop_share}% features have drifted."}
    assert by_path["textDrift"]["metricName"] == "psi"
    assert any(r.getMessage() == "Drift summary has been calculated" for r in caplog.records)


def test_summary_without_a_report_lists_the_feature_mismatch(stored):
    task = stored["classification"]
    incoming = task.incoming.drop(columns=["shop", "note"]).assign(extra=1.5)
    incoming_schema = pd.concat([task.schema, pd.DataFrame([{"colName": "extra", "dataType": "Decimal"}])])
    summary = report_for(task).compute_summary(task.schema, incoming_schema, task.baseline_path, incoming)
    assert summary == {"featuresMismatch": {
        "missingFeatures": [{"colName": "shop", "dataType": "Categorical"}],
        "extraFeatures": [{"colName": "ok", "dataType": "Boolean"}, {"colName": "extra", "dataType": "Decimal"}]}}
    empty = {"numericDrift": {}, "categoricalDrift": {}, "textDrift": {}, "incomingShape": {"rows": 40, "columns": 5}}
    summary = report_for(task).compute_summary(task.schema, incoming_schema, task.baseline_path, incoming, empty)
    assert list(summary) == ["featuresMismatch", "numericDrift", "categoricalDrift", "textDrift"]
    assert summary["numericDrift"] == summary["categoricalDrift"] == summary["textDrift"] == {}


@pytest.mark.parametrize(
    "operation, unreadable",
    [(op, "split") for op in ("target", "input", "summary", "feature")]
    + [(op, "baseline") for op in ("target", "input", "summary")],
)
def test_unreadable_stored_objects_are_named(stored, tmp_path, operation, unreadable):
    task = stored["classification"]
    absent = str(tmp_path / "absent.pkl")
    report = report_for(task)
    if unreadable == "split":
        report.indexes_path = absent
    baseline = absent if unreadable == "baseline" else task.baseline_path
    off = {"isSelected": False}
    calls = {
        "target": lambda: report.compute_target_shift({"modelPerformance": off, "distribution": off}, task.schema,
                                                      task.schema, baseline, task.incoming_path),
        "input": lambda: report.compute_input_shift({"numericFeatures": off, "categoricalFeatures": off,
                                                     "textFeatures": off}, task.schema, task.schema, baseline,
                                                    task.incoming_path),
        "summary": lambda: report.compute_summary(task.schema, task.schema, baseline, task.incoming_path),
        "feature": lambda: report.compile_feature_report(task.schema, task.schema, task.baseline, task.incoming,
                                                         "amount"),
    }
    with pytest.raises(ValueError, match="Could not read the stored object at '.*absent.pkl'"):
        calls[operation]()


def test_a_baseline_path_that_is_no_text_is_refused(stored):
    task = stored["classification"]
    with pytest.raises(TypeError):
        report_for(task).compute_summary(task.schema, task.schema, 42, task.incoming_path)


def test_every_report_is_plain_data(stored, tmp_path):
    from modules.readwritedata.artifact_io import write_object

    task = stored["classification"]
    # dates, categories, text, numbers, and a column of negative zeros
    baseline = task.baseline.assign(when=pd.date_range("2023-01-01", periods=len(task.baseline), freq="D"),
                                    level=-0.0)
    incoming = task.incoming.assign(when=pd.date_range("2024-01-01", periods=len(task.incoming), freq="h"),
                                    level=np.float32(-0.0))
    baseline_path = str(tmp_path / "baseline.pkl")
    write_object(baseline, baseline_path)
    schema = pd.concat([task.schema, pd.DataFrame({"colName": ["when", "level"], "dataType": ["Datetime", "Decimal"]})],
                       ignore_index=True)
    report = report_for(task)
    data = report.compute_input_shift(ALL_FAMILIES, schema, schema, baseline_path, incoming)
    concept = {"modelPerformance": {"isSelected": True, "metric": "accuracy"},
               "distribution": {"isSelected": True, "metric": "psi", "threshold": ">0.2"}}
    regression = stored["regression"]
    records = {
        "data drift": data,
        "summary": report.compute_summary(schema, schema, baseline_path, incoming, data),
        "concept drift": report.compute_target_shift(concept, schema, schema, baseline_path, incoming,
                                                     class_names=["no", "yes"]),
        "regression concept drift": report_for(regression).compute_target_shift(
            dict(concept, distribution={"isSelected": True, "metric": "std", "threshold": 1, "driftThreshold": 5}),
            regression.schema, regression.schema, regression.baseline_path, regression.incoming_path),
        **{f"feature {name}": report.compile_feature_report(schema, schema, baseline, incoming, name)
           for name in schema.colName},
    }
    for name, record in records.items():
        text = json.dumps(record)
        assert json.loads(text) == record, name
        assert not re.search(r"-0\.0(?![0-9])", text), name
    when = records["feature when"]
    assert when["baselineStats"]["top"] == "2023-01-01T00:00:00"
    assert when["incomingStats"]["top"] == "2024-01-01T00:00:00"
    level = records["feature level"]["incomingStats"]
    assert level["max"] == 0.0 and math.copysign(1, level["max"]) == 1 and type(level["count"]) is int
