"""The drift report object and its concept-drift report on stored classification,
regression and multi-label tasks whose incoming rows follow a shifted concept."""
import json
import logging

import numpy as np
import pandas as pd
import plotly.graph_objects as go
import pytest

from app.modules.drift.shift_digest import DriftReportV2
from tests.app.modules.drift import public_tasks
from tests.app.modules.drift.plain_drift import plain_psi
from tests.app.modules.drift.stored_tasks import HOLDOUT, INDEPENDENT, TRAIN, prepared_rows

CATEGORICAL_KEYS = ["colName", "message", "status", "newCategories", "isCardinalityChanged", "metricValue",
                    "hasDrifted", "metricName", "threshold"]
NUMERIC_KEYS = ["metricName", "threshold", "driftThreshold", "colName", "status", "message", "metricValue",
                "hasDrifted"]


def report_for(task, **changes):
    rows = [{"colName": name, "dataType": "Decimal"} for name in INDEPENDENT]
    args = dict(model_path=task.model_path, algo_type=task.algo_type, pipeline_path=task.pipeline_path,
                indexes_path=task.split_path, dep_variable="label", indep_variable=rows,
                is_multilabel=task.multilabel, eda_summary=task.summary)
    args.update(changes)
    return DriftReportV2(**args)


def settings(performance=True, metric="accuracy", distribution=True, distribution_metric="psi", threshold=">0.2",
             **extra):
    return {"modelPerformance": {"isSelected": performance, "metric": metric},
            "distribution": {"isSelected": distribution, "metric": distribution_metric, "threshold": threshold,
                             **extra}}


def incoming_predictions(task, incoming):
    kept = incoming[incoming.qty.notna()]
    return task.estimator.predict(prepared_rows(task, kept))


def test_constructor_keeps_the_names_of_the_schema_rows():
    rows = [{"colName": "b", "dataType": "Decimal", "missing": 0}, {"colName": "a"}, {"colName": "b"}]
    report = DriftReportV2("m.pkl", "classification", "p.pkl", "s.pkl", "label", rows, 0, [{"colName": "a"}])
    assert report.indep_variable == ["b", "a", "b"]
    assert report.execute_pretraining_transformer is False
    assert list(vars(report)) == ["model_path", "algo_type", "pipeline_path", "indexes_path", "dep_variable",
                                  "indep_variable", "is_multilabel", "eda_summary", "execute_pretraining_transformer"]
    assert DriftReportV2("m", "r", "p", "s", "y", [], 0, None, True).indep_variable == []
    with pytest.raises(KeyError):
        DriftReportV2("m", "r", "p", "s", "y", [{"name": "a"}], 0, None)


@pytest.mark.parametrize("rows", [["amount", "qty"], "amount", [3], [{"colName": "a"}, "b"]])
def test_constructor_refuses_what_is_no_schema_row(rows):
    with pytest.raises(TypeError, match=r"schema rows \(maps with `colName`\) are expected"):
        DriftReportV2("m", "r", "p", "s", "y", rows, 0, None)


def test_classification_report(stored):
    task = stored["classification"]
    incoming = task.incoming.copy()
    incoming["label"] = "yes"
    incoming.loc[incoming.index[:5], "label"] = "maybe"
    incoming.loc[incoming.index[5:8], "label"] = np.nan
    given = incoming.copy()

    report = report_for(task).compute_target_shift(settings(), task.schema, task.schema, task.baseline_path,
                                                   incoming, class_names=["no", "yes"])

    pd.testing.assert_frame_equal(incoming, given)
    assert list(report) == ["performancePlot", "targetDistribution", "distributionPlot", "distribution"]
    # A missing target is no class: 5 of the 40 rows carry the new class.
    assert report["targetDistribution"] == {"newCategories": "maybe", "rowsAffected": 12.5,
                                            "absentCategories": "no", "algoType": "classification"}
    performance = go.Figure(report["performancePlot"])
    assert performance.layout.title.text == "Accuracy Comparison between baseline holdout and incoming"
    assert performance.layout.yaxis.title.text == "Accuracy"
    assert list(performance.data[0].x) == ["Holdout from baseline", "Incoming"]

    distribution = report["distribution"]
    assert list(distribution) == CATEGORICAL_KEYS
    expected, drifted = plain_psi(task.baseline.loc[HOLDOUT, "label"],
                                  pd.Series(incoming_predictions(task, task.incoming)), ">0.2")
    assert distribution["colName"] == "predicted_value" and distribution["status"] == "success"
    assert distribution["newCategories"] is None
    assert (distribution["metricValue"], distribution["hasDrifted"]) == (expected, int(drifted))
    assert (distribution["metricName"], distribution["threshold"]) == ("psi", ">0.2")
    chart = go.Figure(report["distributionPlot"])
    assert [trace.name for trace in chart.data] == ["Baseline", "Incoming"]


@pytest.mark.parametrize(
    "chosen, incoming_change, keys",
    [
        (settings(performance=False, distribution=False), None, []),
        # No target in the incoming rows: no comparison, the distribution still runs.
        (settings(), "no target", ["distributionPlot", "distribution"]),
        # Incoming rows the pipeline cannot prepare: the report ends with what it has.
        (settings(), "no qty", []),
        (settings(distribution=False), None, ["performancePlot", "targetDistribution"]),
    ],
)
def test_sections_follow_the_settings(stored, chosen, incoming_change, keys, tmp_path):
    task = stored["classification"]
    incoming = task.incoming.copy()
    if incoming_change == "no target":
        incoming = incoming.drop(columns=["label"])
    if incoming_change == "no qty":
        incoming = incoming.drop(columns=["qty"])
    report = report_for(task).compute_target_shift(chosen, task.schema, task.schema, task.baseline_path,
                                                   incoming, class_names=["no", "yes"])
    assert list(report) == keys


@pytest.mark.parametrize("drift_threshold", [10, None])
def test_regression_report(stored, drift_threshold):
    task = stored["regression"]
    extra = {} if drift_threshold is None else {"driftThreshold": drift_threshold}
    chosen = settings(metric="mae", distribution_metric="std", threshold=1.0, **extra)

    report = report_for(task).compute_target_shift(chosen, task.schema, task.schema, task.baseline_path,
                                                   task.incoming_path)

    assert list(report) == ["performancePlot", "targetDistribution", "distributionPlot", "distribution"]
    assert go.Figure(report["performancePlot"]).layout.title.text == "Mae Comparison between baseline holdout and incoming"
    target = report["targetDistribution"]
    assert list(target) == ["baselineStats", "incomingStats", "algoType"]
    assert target["algoType"] == "regression"
    assert "colName" not in target["baselineStats"] and "colName" not in target["incomingStats"]
    # The baseline side describes the training rows, the incoming side every incoming row.
    assert target["baselineStats"]["mean"] == pytest.approx(task.baseline.loc[TRAIN, "label"].mean(), abs=0.01)
    assert target["incomingStats"]["mean"] == pytest.approx(task.incoming.label.mean(), abs=0.01)

    distribution = report["distribution"]
    assert list(distribution) == NUMERIC_KEYS
    assert distribution["driftThreshold"] == drift_threshold
    if drift_threshold is None:
        # The z-score share needs the drift threshold: the measure fails and says why.
        assert distribution["status"] == "fail" and distribution["metricValue"] is None
        assert distribution["message"] and distribution["hasDrifted"] is None
        return
    holdout = task.baseline.loc[HOLDOUT, "label"]
    predictions = incoming_predictions(task, task.incoming).round(4)
    beyond = int((np.abs((predictions - holdout.mean()) / holdout.std(ddof=0)) > 1.0).sum())
    assert distribution["status"] == "success" and distribution["message"] is None
    assert distribution["metricValue"] == beyond > 0
    assert distribution["hasDrifted"] == int(beyond / len(predictions) * 100 >= drift_threshold)
    go.Figure(report["distributionPlot"])


def test_multilabel_report(stored):
    task = stored["multilabel"]
    incoming = task.incoming.copy()
    incoming.loc[incoming.index[:4], "label"] = "big,huge"
    incoming.loc[incoming.index[4], "label"] = "many, big"
    class_names = ["big", "many", "small"]

    report = report_for(task).compute_target_shift(settings(threshold="<0.1"), task.schema, task.schema,
                                                   task.baseline_path, incoming, class_names=class_names)

    assert list(report) == ["performancePlot", "targetDistribution", "distributionPlot", "distribution"]
    target = report["targetDistribution"]
    # Labels are split at commas and kept as they are: " big" is a label of its own.
    assert sorted(target["newCategories"].split(", ")) == [" big", "huge"]
    assert target["rowsAffected"] == 12.5
    absent = set(class_names) - {part for text in incoming.label for part in text.split(",")}
    assert target["absentCategories"] == ", ".join(sorted(absent))
    distribution = report["distribution"]
    assert list(distribution) == CATEGORICAL_KEYS
    assert distribution["colName"] == "big" and distribution["status"] == "success"
    # the hold-out flags and the predicted 0/1 marks of "big" are compared as the same classes
    flags = task.baseline.loc[HOLDOUT, "label"].str.contains("big").astype(int).astype(str)
    marks = pd.Series(incoming_predictions(task, incoming)[:, 0]).astype(str)
    assert (distribution["metricValue"], bool(distribution["hasDrifted"])) == plain_psi(flags, marks, "<0.1")
    chart = go.Figure(report["distributionPlot"])
    assert list(chart.data[0].x) == class_names


def test_class_names_as_texts_match_numeric_targets(stored):
    # the host names the classes of a 0/1 target "0" and "1"
    task = stored["binary"]
    incoming = task.incoming.copy()
    incoming.loc[incoming.index[:4], "label"] = 2
    report = report_for(task).compute_target_shift(settings(distribution=False), task.schema, task.schema,
                                                   task.baseline_path, incoming, class_names=["0", "1"])
    absent = ", ".join(name for name in ("0", "1") if int(name) not in set(incoming.label))
    assert report["targetDistribution"] == {"newCategories": "2", "rowsAffected": 10.0,
                                            "absentCategories": absent, "algoType": "classification"}


def test_a_metric_the_incoming_rows_do_not_admit_leaves_the_rest_of_the_report(stored, caplog):
    task = stored["classification"]
    incoming = task.incoming.copy()
    incoming["label"] = "yes"  # one class: no ROC AUC

    with caplog.at_level(logging.WARNING):
        report = report_for(task).compute_target_shift(settings(metric="roc"), task.schema, task.schema,
                                                       task.baseline_path, incoming, class_names=["no", "yes"])

    assert list(report) == ["distributionPlot", "distribution"]
    distribution = report["distribution"]
    assert distribution["status"] == "success" and isinstance(distribution["metricValue"], float)
    assert list(distribution) == CATEGORICAL_KEYS
    [warning] = [r.getMessage() for r in caplog.records if "cannot be computed" in r.getMessage()]
    assert "'roc'" in warning and "incoming rows" in warning and "Only one class" in warning


def breast_cancer_report(task, incoming, metric="accuracy", class_names=("0", "1")):
    report = DriftReportV2(task.model_path, "classification", task.pipeline_path, task.split_path,
                           public_tasks.TARGET, [{"colName": name} for name in public_tasks.FEATURES], False,
                           task.summary)
    result = report.compute_target_shift(settings(metric=metric), task.schema, task.schema, task.baseline_path,
                                         incoming, class_names=list(class_names))
    json.dumps(result)
    return result


@pytest.mark.parametrize("class_names", [("0", "1"), (0, 1)])
def test_integer_classes_of_a_batch_of_one_class_have_drifted(breast_cancer, class_names):
    task = breast_cancer
    incoming = task.rest[task.rest.target == 1]
    report = breast_cancer_report(task, incoming, class_names=class_names)
    distribution = report["distribution"]
    # the predictions of the batch are almost all of class 1, the hold-out targets are not
    holdout = task.frame.loc[task.holdout, "target"].astype(str)
    predicted = pd.Series(task.estimator.predict(public_tasks.prepared_rows(task, incoming))).astype(str)
    assert (distribution["metricValue"], bool(distribution["hasDrifted"])) == plain_psi(holdout, predicted, ">0.2")
    assert distribution["status"] == "success" and distribution["hasDrifted"] == 1
    assert report["targetDistribution"] == {"newCategories": "", "rowsAffected": 0, "absentCategories": "0",
                                            "algoType": "classification"}


@pytest.mark.parametrize("incoming_form", ["missing targets", "text targets", "new class"])
def test_incoming_targets_are_compared_with_the_class_names_by_their_text(breast_cancer, incoming_form):
    task = breast_cancer
    incoming = task.rest.copy()
    if incoming_form == "missing targets":
        incoming["target"] = incoming.target.astype(float)  # 0.0 and 1.0 beside the missing values
        incoming.loc[incoming.index[:3], "target"] = np.nan
    elif incoming_form == "text targets":
        incoming["target"] = incoming.target.astype(str)
    else:
        incoming["target"] = incoming.target.astype(float)
        incoming.loc[incoming.index[:10], "target"] = 2.0
    report = breast_cancer_report(task, incoming)
    assert list(report) == ["performancePlot", "targetDistribution", "distributionPlot", "distribution"]
    new = {"new class": ("2", round(10 / len(incoming) * 100, 2))}.get(incoming_form, ("", 0))
    assert report["targetDistribution"] == {"newCategories": new[0], "rowsAffected": new[1], "absentCategories": "",
                                            "algoType": "classification"}
