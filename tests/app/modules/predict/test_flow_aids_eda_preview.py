"""The preview of one exploration step: outlier and imputation settings per column, the
string replacement settings and the resampling settings in words."""
import math

import pandas as pd
import pytest
from sklearn.pipeline import Pipeline

from modules.predict.flow_aids import aggregation_option, generate_eda_pipeline_preview, resampling_option
from orvalis.resampling import ResamplingTransformer

from .task_pipelines import fitted_series_task, fitted_task, resampling_step

EMPTY = {"data": [], "columnList": [], "method": None, "shape": None}

SUMMARY = [
    {"colName": "amount", "dataType": "Decimal", "missing": 0, "imputationStrategy": "delete", "mean": 50.1,
     "outlierDetectionStrategy": "iqr", "outlierCorrectionStrategy": "clip", "outlierCount": 3},
    {"colName": "shop", "dataType": "Categorical", "missing": 2, "imputationStrategy": "mode",
     "outlierDetectionStrategy": None, "outlierCorrectionStrategy": None, "outlierCount": 0},
    {"colName": "qty", "dataType": "Integer", "missing": 7, "imputationStrategy": "median",
     "outlierDetectionStrategy": "zscore", "outlierCorrectionStrategy": "drop"},
    {"colName": "day", "dataType": "Datetime", "missing": 0, "imputationStrategy": "none", "dateFormat": "%Y-%m-%d"},
    {"colName": "rate", "dataType": "decimal", "missing": 1, "imputationStrategy": "mean"},
]


@pytest.fixture(scope="module")
def task():
    return fitted_task()[0]


def test_outliers_of_numeric_columns_in_summary_order(task):
    got = generate_eda_pipeline_preview(task, "eda_outlier", SUMMARY)
    assert got["columnList"] == [] and got["method"] is None and got["shape"] is None
    data = got["data"]
    assert [list(r) for r in data] == [["colName", "outlierDetectionStrategy", "outlierCorrectionStrategy", "outlierCount"]] * 2
    assert data[0] == {"colName": "amount", "outlierDetectionStrategy": "iqr", "outlierCorrectionStrategy": "clip",
                       "outlierCount": 3}
    # Only some entries carry a count: the others show the missing-value marker.
    assert data[1]["colName"] == "qty" and math.isnan(data[1]["outlierCount"])


def test_outlier_keys_that_no_entry_has_read_none():
    summary = [{"colName": "x", "dataType": "Integer"}, {"colName": "y", "dataType": "Text"}]
    got = generate_eda_pipeline_preview(None, "eda_outlier", summary)
    assert got["data"] == [{"colName": "x", "outlierDetectionStrategy": None, "outlierCorrectionStrategy": None,
                            "outlierCount": None}]
    with pytest.raises(KeyError):
        generate_eda_pipeline_preview(None, "eda_outlier", [])


def test_imputation_from_the_fitted_strategy_table(task):
    got = generate_eda_pipeline_preview(task, "eda_imputation", SUMMARY)
    table = task.named_steps["eda_0"].named_steps["eda_imputation_common"].impute_strategies
    assert got["data"] == [
        {"colName": "qty", "missing": 7, "dataType": "Decimal", "fillValue": table.fill_value[0], "imputationStrategy": "median"},
        {"colName": "amount", "missing": 0, "dataType": "Decimal", "fillValue": None, "imputationStrategy": "delete"},
    ]
    assert isinstance(got["data"][0]["fillValue"], float)
    assert generate_eda_pipeline_preview(Pipeline([("training_data_prep", task.named_steps["training_data_prep"])]),
                                         "eda_imputation", SUMMARY)["data"] == []


def test_imputation_of_a_time_series_task_from_the_summary():
    got = generate_eda_pipeline_preview(None, "eda_imputation", SUMMARY, is_time_series=True)
    assert [r["colName"] for r in got["data"]] == ["amount", "shop", "qty", "day", "rate"]
    assert got["data"][1] == {"colName": "shop", "missing": 2, "dataType": "Categorical", "imputationStrategy": "mode"}
    with pytest.raises(KeyError):
        generate_eda_pipeline_preview(None, "eda_imputation", [{"colName": "a"}], None, True)


def test_string_replacement_and_other_names(task):
    config = [{"featureName": "shop", "fromText": "east", "toText": "west"}]
    got = generate_eda_pipeline_preview(task, "string_replacement", SUMMARY, config)
    assert got["data"] is config and got["method"] is None
    assert generate_eda_pipeline_preview(task, "string_replacement", SUMMARY)["data"] is None
    for name in ["resampling_x", "EDA_OUTLIER", None]:
        assert generate_eda_pipeline_preview(task, name, SUMMARY) == EMPTY
    with pytest.raises(TypeError, match='type of argument "transformer_name" must be str; got list instead'):
        generate_eda_pipeline_preview(task, ["eda_outlier"], SUMMARY)


def resampling_task(rule, how, eda_steps=()):
    step = ResamplingTransformer(None, {"aggregationFunction": how, "resamplingMethod": rule}, None)
    return Pipeline([("eda_0", Pipeline([*eda_steps, ("resampling", step)]))])


@pytest.mark.parametrize(
    "rule, how, expected",
    [
        ("MS", "mean", ("Month start frequency", "Mean of the values in time range")),
        ("T", "pad", ("Minutely frequency", "Same as forward fill")),
        ("2D", "sum", ("2D", "Sum of values")),
        ("W-MON", "median_x", ("W-MON", "median_x")),
        ("mean", "D", ("Mean of the values in time range", "Calendar day frequency")),
    ],
)
def test_resampling_settings_in_words(rule, how, expected):
    got = generate_eda_pipeline_preview(resampling_task(rule, how), "resampling", [])
    assert got == {"data": [], "columnList": [], "method": {"Resampling method": expected[0],
                                                           "Aggregation function": expected[1]}, "shape": None}


def test_group_wise_resampling_reads_the_template():
    task, _, _ = fitted_series_task()
    got = generate_eda_pipeline_preview(task, "resampling", [])
    assert got["method"] == {"Resampling method": "2D", "Aggregation function": "Sum of values"}
    weekly = Pipeline([("eda_0", Pipeline([("resampling", resampling_step(rule="W", how="max"))]))])
    assert generate_eda_pipeline_preview(weekly, "resampling", [])["method"] == {
        "Resampling method": "Weekly frequency", "Aggregation function": "Maximum data value"}


def test_resampling_layout_faults(task):
    with pytest.raises(KeyError):
        generate_eda_pipeline_preview(task, "resampling", [])
    with pytest.raises(KeyError):
        generate_eda_pipeline_preview(Pipeline([("eda_1", resampling_task("D", "sum"))]), "resampling", [])
    with pytest.raises(TypeError):
        generate_eda_pipeline_preview(resampling_task(["D"], "sum"), "resampling", [])


def test_label_tables():
    assert len(resampling_option) == 18 and len(aggregation_option) == 14
    assert list(resampling_option)[:3] == ["B", "C", "D"] and resampling_option["SMS"] == "Semi-month start frequency (1st and 15th)"
    assert not set(resampling_option) & set(aggregation_option)
