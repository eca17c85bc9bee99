"""The report of one feature: statistics of the training rows and the incoming rows, and the
chart its data type calls for."""
import numpy as np
import pandas as pd
import plotly.graph_objects as go
import pytest

from app.modules.drift.shift_digest import DriftReportV2
from ov_core.plotting import PlotText
from tests.app.modules.drift.stored_tasks import INDEPENDENT, TRAIN

INDEP_ROWS = [{"colName": name} for name in INDEPENDENT + ["ok", "note"]]


def report_for(task, rows=INDEP_ROWS):
    return DriftReportV2(task.model_path, task.algo_type, task.pipeline_path, task.split_path, "label", rows,
                         task.multilabel, task.summary)


@pytest.mark.parametrize(
    "feature, data_type, chart",
    [
        ("amount", "Decimal", "histogram"),
        ("qty", "Integer", "histogram"),
        ("shop", "Categorical", "bar"),
        ("ok", "Boolean", "bar"),
        ("amount", "Datetime", None),
        ("note", "text", None),  # type words are compared exactly
    ],
)
def test_statistics_and_chart_by_data_type(stored, feature, data_type, chart):
    task = stored["classification"]
    schema = task.schema.copy()
    schema.loc[schema.colName == feature, "dataType"] = data_type
    baseline = task.baseline.copy()

    report = report_for(task).compile_feature_report(schema, schema, baseline, task.incoming, feature)

    pd.testing.assert_frame_equal(baseline, task.baseline)
    assert list(report) == ["baselineStats", "incomingStats", "featureWiseDistribution"]
    # Only the training rows of the baseline are described.
    assert report["baselineStats"]["count"] == task.baseline.loc[TRAIN, feature].count()
    assert report["incomingStats"]["count"] == task.incoming[feature].count()
    for side in ("baselineStats", "incomingStats"):
        assert "colName" not in report[side] and "" not in report[side].values()
    if chart is None:
        assert report["featureWiseDistribution"] is None
        return
    figure = go.Figure(report["featureWiseDistribution"])
    assert {trace.type for trace in figure.data} == {chart}
    assert len(figure.data) == 2


def test_a_statistic_blank_on_one_side_is_left_out_there_only(stored):
    task = stored["classification"]
    incoming = task.incoming.copy()
    incoming["shop"] = None
    report = report_for(task).compile_feature_report(task.schema, task.schema, task.baseline, incoming, "shop")
    assert "top" in report["baselineStats"] and "top" not in report["incomingStats"]


def test_text_feature_word_counts_and_chart(stored):
    task = stored["classification"]
    incoming = task.incoming.copy()
    incoming["note"] = ["fresh parcel"] * 20 + ["late parcel"] * 20

    report = report_for(task).compile_feature_report(task.schema, task.schema, task.baseline, incoming, "note")

    train = task.baseline.loc[TRAIN]
    expected = PlotText.extract_word_frequency(train["note"])["desc_stats"]["Frequency"].drop("colName")
    assert report["baselineStats"] == expected.to_dict()
    assert "colName" not in report["incomingStats"]
    figure = go.Figure(report["featureWiseDistribution"])
    assert figure.layout.title.text == "Word frequency distributions"
    baseline_bars, incoming_bars = figure.data
    assert (baseline_bars.name, incoming_bars.name) == ("Baseline", "Incoming")
    assert (baseline_bars.marker.color, incoming_bars.marker.color) == ("blue", "crimson")
    # Fewer than ten words over both sides: all are charted; a word of one side is 0 on the other.
    words = dict(zip(baseline_bars.x, baseline_bars.y))
    incoming_words = dict(zip(incoming_bars.x, incoming_bars.y))
    baseline_counts = train["note"].str.split().explode().value_counts()
    assert set(words) == set(baseline_counts.index) | {"fresh", "parcel", "late"}
    assert words["fresh"] == 0 and incoming_words["fresh"] == 20 and incoming_words["parcel"] == 40
    assert all(words[w] == baseline_counts[w] for w in baseline_counts.index)


def test_without_categorical_features_the_chart_gets_the_text(stored):
    task = stored["classification"]
    rows = [{"colName": "amount"}, {"colName": "qty"}]
    report = report_for(task, rows).compile_feature_report(task.schema, task.schema, task.baseline, task.incoming,
                                                           "shop")
    assert go.Figure(report["featureWiseDistribution"]).data == ()


def test_unknown_feature_fails_before_statistics(stored):
    task = stored["classification"]
    with pytest.raises(IndexError):
        report_for(task).compile_feature_report(task.schema, task.schema, task.baseline, task.incoming, "nothing")
