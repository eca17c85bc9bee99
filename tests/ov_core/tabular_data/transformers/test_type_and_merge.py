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
