import logging
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.pipeline import Pipeline

from ov_core.tabular_data.transformers.merge_transformation import MergeTransformation
from ov_core.tabular_data.transformers.type_transformer import TypeTransformer


def test_type_transformer_casts_in_place():
    schema = pd.DataFrame({"colName": ["n", "when", "flag", "absent"],
                           "dataType": ["Decimal", "Datetime", "Boolean", "Integer"]})
    frame = pd.DataFrame({"n": ["1.5", "2"], "when": ["2020-01-02", "2021-03-04"],
                          "flag": ["true", "False"], "other": ["1", "2"]})
    step = TypeTransformer(None, input_schema=schema)
    assert step.get_params()["input_schema"] is schema
    out = step.fit(frame).transform(frame)
    assert out is frame
    assert frame["n"].tolist() == [1.5, 2.0]
    assert str(frame["when"].dtype) == "datetime64[ns]"
    assert frame["flag"].tolist() == [True, False]
    assert frame["other"].tolist() == ["1", "2"]  # not in the schema
    assert step.output_schema["dataType"].tolist() == ["Decimal", "Datetime", "Boolean", "Integer"]


def test_type_transformer_learns_schema_and_pickles():
    train = pd.DataFrame({"k": [1.0, 2.0], "c": ["a", "b"]})
    step = TypeTransformer()
    with pytest.raises(NotFittedError):
        step.transform(train.copy())
    step.fit(train)
    assert step.input_schema["dataType"].tolist() == ["Integer", "Categorical"]
    back = pickle.loads(pickle.dumps(step))
    fresh = pd.DataFrame({"k": ["3", "4"], "c": [1, 2]})
    out = back.transform(fresh)
    assert out["k"].tolist() == [3, 4] and out["k"].dtype == "int64"
    assert out["c"].tolist() == ["1", "2"]


def test_values_a_cast_cannot_read_are_named_once_per_column(caplog):
    """Numbers written with thousands separators, a decimal comma or a unit become missing:
    the host learns which column, which type and how many values, once per column."""
    schema = pd.DataFrame({"colName": ["revenue", "price", "seats", "flag", "when", "note"],
                           "dataType": ["Integer", "Decimal", "Integer", "Boolean", "Datetime", "Text"]})
    frame = pd.DataFrame({
        "revenue": ["82,052,000", "1200", "3,100", "", None],      # blank and None were missing already
        "price": ["779,45", "12.5", "3", "4", "5"],
        "seats": ["2 people", "4", "4", "6", "8"],
        "flag": ["yes", "true", "false", "no", "true"],
        "when": ["2021-03-04", "soon", "2021-03-05", None, "2021-03-07"],
        "note": ["a", "b", "c", "d", "e"],
    })
    logger = logging.getLogger("tests.typecast")
    caplog.set_level(logging.WARNING, logger="tests.typecast")
    out = TypeTransformer(logger, input_schema=schema).fit(frame).transform(frame)
    assert out["revenue"].isna().tolist() == [True, False, True, True, True]
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("tests.typecast", "WARNING", f"The column {name!r} has {lost} that cannot be read as {word}; "
                                      f"{pronoun} missing after the type cast.")
        for name, word, lost, pronoun in [
            ("revenue", "Integer", "2 values", "they are"), ("price", "Decimal", "1 value", "it is"),
            ("seats", "Integer", "1 value", "it is"), ("flag", "Boolean", "2 values", "they are"),
            ("when", "Datetime", "1 value", "it is")]
    ]

    caplog.clear()                                  # readable values: nothing to say
    TypeTransformer(logger, input_schema=schema).transform(
        pd.DataFrame({"revenue": ["1", None], "price": [1.5, 2.0], "seats": [1, 2], "flag": [True, False],
                      "when": ["2021-03-04", ""], "note": ["x", None]}))
    assert caplog.records == []

    caplog.clear()                                  # without a logger of its own, the module's
    caplog.set_level(logging.WARNING)
    TypeTransformer(None, input_schema=schema[:1]).transform(pd.DataFrame({"revenue": ["1,5"]}))
    assert [r.name for r in caplog.records] == ["ov_core.tabular_data.transformers.build_schema"]


@pytest.mark.parametrize("how, labels, extra", [("left", [5, 6, 7], [10.0, np.nan, 30.0]),
                                                ("inner", [5, 7], [10.0, 30.0])])
def test_merge_keeps_row_labels(how, labels, extra):
    lookup = pd.DataFrame({"key": ["a", "c"], "extra": [10.0, 30.0]})
    frame = pd.DataFrame({"key": ["a", "b", "c"], "v": [1, 2, 3]}, index=[5, 6, 7])
    step = MergeTransformation(None, merge_data=lookup, on="key", how=how)
    out = Pipeline([("merge_data", step)]).fit_transform(frame)
    assert out.index.tolist() == labels
    np.testing.assert_array_equal(out["extra"], extra)
    assert step.output_schema["colName"].tolist() == ["key", "v", "extra"]
    back = pickle.loads(pickle.dumps(step))
    pd.testing.assert_frame_equal(back.transform(frame), out)


def test_merge_without_data_passes_rows_through():
    frame = pd.DataFrame({"key": ["a"]})
    assert MergeTransformation().fit_transform(frame) is frame
