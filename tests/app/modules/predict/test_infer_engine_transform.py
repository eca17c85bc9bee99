"""Preparing incoming rows with a stored task pipeline: steps that must not run again,
refused and filled absent columns, the pre-training steps, the data-preparation step and
the failure texts."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import FunctionTransformer

from modules.readwritedata.artifact_io import read_object

from .conftest import INDEPENDENT, LOG, TARGET, task_rows

MISSING = "The data does not have the required features - "


def engine(ie, task, algo="classification"):
    return ie.PerformPrediction(LOG, algo, task.pipeline, TARGET)


def expected_preparation(task, rows):
    """What the stored pipeline gives for the rows with its row filter left out."""
    pipeline = read_object(task.pipeline)
    pipeline.named_steps["eda_0"].steps.pop(0)
    before = pipeline[:-1].transform(rows.copy())
    return pipeline.named_steps["training_data_prep"].transform(before[sorted(INDEPENDENT)].copy()), before


def explode(X):
    raise AssertionError("this step must not run")


def test_stored_pipeline_prepares_rows_and_reports_dropped_rows(ie, task):
    rows = task_rows(n=25, random_state=3)[["shop", "qty", "comment", "amount", TARGET]]
    expected, before = expected_preparation(task, rows)
    outcome = engine(ie, task).transform_data(rows, INDEPENDENT, eda_summary=task.summary)

    prepared, deleted = outcome
    # The deleting imputer of the exploration step drops the rows without qty; the row
    # filter (amount > 5) is taken out, so rows with a small amount stay.
    assert list(deleted) == sorted(rows.index[rows.qty.isna()])
    assert (rows.loc[prepared.index, "amount"] <= 5).any()
    # Columns are named as the data-preparation step names them, in its order.
    assert list(prepared.columns) == list(expected.columns)
    assert "shop___east" in prepared.columns and "amount_addition_qty" in prepared.columns
    pd.testing.assert_frame_equal(prepared, expected, check_dtype=False)
    # The caller's frame is sorted in place.
    assert list(rows.columns) == sorted(rows.columns)

    result = engine(ie, task).predict(prepared.copy(), task.model, class_names=["no", "yes"])
    assert list(result["predictions"].predicted_value) == list(task.classifier.predict(prepared.sort_index(axis=1)))


@pytest.mark.parametrize(
    "absent, independent, answer",
    [
        (["comment"], INDEPENDENT, "filled"),
        ([TARGET], INDEPENDENT, "filled"),
        (["qty"], INDEPENDENT, MISSING + "qty"),
        (["shop", "amount", "qty"], INDEPENDENT, MISSING + "amount, qty, shop"),  # the schema's order
    ],
)
def test_absent_columns_are_refused_or_filled(ie, task, absent, independent, answer):
    rows = task_rows(n=12, random_state=4).drop(columns=absent)
    kept = rows.copy()
    prepared, deleted = engine(ie, task).transform_data(rows, independent, eda_summary=task.summary)
    if answer == "filled":
        assert isinstance(prepared, pd.DataFrame) and len(prepared) == len(rows) - len(deleted)
        for name in absent:
            assert (rows[name] == "Empty").all()  # both are categorical columns
    else:
        assert (prepared, deleted) == (answer, None)
        pd.testing.assert_frame_equal(rows, kept)


def with_steps(task, *extra):
    """The stored pipeline with identity steps inserted at the front."""
    pipeline = read_object(task.pipeline)
    for name in reversed(extra):
        pipeline.steps.insert(0, (name, FunctionTransformer()))
    return pipeline


@pytest.mark.parametrize(
    "steps, notebooks, independent, refused",
    [
        (["text_0"], False, INDEPENDENT + ["comment__length"], True),  # source of a text feature
        (["text_0"], False, INDEPENDENT, False),
        (["cell_runner", "text_0"], True, INDEPENDENT, True),  # a kept notebook step decides first
        (["cell_runner", "text_0"], False, INDEPENDENT + ["comment__length"], True),
        (["cell_runner"], False, INDEPENDENT, False),  # the removed notebook step decides nothing
    ],
)
def test_which_absent_columns_are_required(ie, task, steps, notebooks, independent, refused):
    rows = task_rows(n=10, random_state=5).drop(columns=["comment"])
    prepared, _ = engine(ie, task).transform_data(
        rows, independent, enable_notebook=notebooks, data_transformer=with_steps(task, *steps),
        pre_training_transformer=False, eda_summary=task.summary,
    )
    if refused:
        assert prepared == MISSING + "comment"
    else:
        assert isinstance(prepared, pd.DataFrame)


def test_steps_are_taken_out_by_name_wherever_they_stand(ie, task):
    pipeline = read_object(task.pipeline)
    gate = pipeline.named_steps["eda_0"].steps[0]
    pipeline.steps.insert(1, ("query_load", FunctionTransformer(explode)))
    pipeline.steps.insert(2, ("merge_data", FunctionTransformer(explode)))
    # A second exploration step with its own row filter loses it too.
    pipeline.steps.insert(3, ("eda_1", Pipeline([gate])))
    rows = task_rows(n=20, random_state=6)
    prepared, deleted = engine(ie, task).transform_data(rows, INDEPENDENT, data_transformer=pipeline,
                                                       eda_summary=task.summary)
    assert list(deleted) == sorted(rows.index[rows.qty.isna()])
    # eda_1 held nothing but its row filter and is gone with it.
    assert [name for name, _ in pipeline.steps] == ["typecast", "eda_0"]
    assert "row_gate" not in pipeline.named_steps["eda_0"].named_steps


def test_a_pipeline_without_pre_training_steps(ie, task):
    """Only the source step and the data-preparation step: nothing runs before the latter."""
    stored = read_object(task.pipeline)
    source = FunctionTransformer(explode)
    source.input_schema = stored.named_steps["typecast"].input_schema
    pipeline = Pipeline([("query_load", source), ("training_data_prep", stored.named_steps["training_data_prep"])])
    rows = task_rows(n=8, random_state=8).dropna()
    prepared, deleted = engine(ie, task).transform_data(rows, INDEPENDENT, data_transformer=pipeline)
    expected, _ = expected_preparation(task, rows)
    assert len(deleted) == 0
    pd.testing.assert_frame_equal(prepared, expected, check_dtype=False)


def test_without_pre_training_steps_every_row_reaches_the_preparation(ie, task):
    rows = task_rows(n=15, random_state=7)
    prepared, deleted = engine(ie, task).transform_data(rows, INDEPENDENT, pre_training_transformer=False,
                                                       eda_summary=task.summary)
    assert len(deleted) == 0 and list(prepared.index) == list(rows.index)


def schema_pipeline():
    from ov_core.tabular_data.transformers.type_transformer import TypeTransformer

    words = ["Decimal", "Integer", "Boolean", "Datetime", "URL", "Unstructured", "Text", "Categorical"]
    schema = pd.DataFrame({"colName": ["x"] + [f"c{i}" for i in range(len(words))], "dataType": ["Decimal"] + words})
    return Pipeline([("typecast", TypeTransformer(LOG, schema))])


def test_absent_columns_are_filled_by_their_type(ie):
    summary = [{"colName": "c0", "mean": 2.5, "median": 9.0}, {"colName": "c1", "mean": 7.0, "median": 3.0}]
    rows = pd.DataFrame({"x": [1.0, 2.0, 3.0]}, index=[5, 6, 7])
    prediction = ie.PerformPrediction(LOG, "regression", None, "target")
    prepared, deleted = prediction.transform_data(rows, ["x"], data_transformer=schema_pipeline(),
                                                  pre_training_transformer=False, eda_summary=summary)
    assert list(prepared.columns) == ["x"] and len(deleted) == 0
    assert list(rows.columns) == sorted(rows.columns)
    first = rows.iloc[0]
    assert (first.c0, first.c1, first.c2) == (2.5, 3.0, 0)
    assert {first.c4, first.c5, first.c6, first.c7} == {"Empty"}
    assert rows.c3.nunique() == 1 and abs(pd.Timestamp.now() - rows.c3.iloc[0]) < pd.Timedelta("1min")


def test_failure_texts(ie, task, tmp_path, caplog):
    caplog.set_level(logging.ERROR, logger=LOG.name)
    rows = task_rows(n=5)
    old = tmp_path / "old.pkl"
    old.write_bytes(b"cno_such_module_anywhere\nThing\n.")

    # The object store's own message comes back unchanged and is not logged.
    answer = ie.PerformPrediction(LOG, "classification", str(old), TARGET).transform_data(rows.copy(), INDEPENDENT)
    assert answer == (read_object(str(old)), None) and isinstance(answer[0], str)
    assert not caplog.records

    # A path that is not text: the read raises.
    text, none = ie.PerformPrediction(LOG, "classification", 5, TARGET).transform_data(rows.copy(), INDEPENDENT)
    assert none is None and "filepath" in text
    assert caplog.records[-1].getMessage() == "Exception while loading task pipeline - " + text
    assert caplog.records[-1].exc_info

    # A file that cannot be read gives no pipeline; the first pipeline operation fails.
    text, none = ie.PerformPrediction(LOG, "classification", str(tmp_path / "none.pkl"), TARGET).transform_data(
        rows.copy(), INDEPENDENT)
    assert none is None and caplog.records[-1].getMessage() == "Exception while transforming the data - " + text

    # An absent Decimal column without a summary to fill it from.
    rows = pd.DataFrame({"x": [1.0]})
    text, none = ie.PerformPrediction(LOG, "regression", None, "t").transform_data(
        rows, ["x"], data_transformer=schema_pipeline(), pre_training_transformer=False)
    assert none is None and caplog.records[-1].getMessage() == "Exception while transforming the data - " + text
