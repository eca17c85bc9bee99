import pickle

import numpy as np
import pandas as pd
import pytest

from ov_core.tabular_data import calculate_statistics


def request(values, data_type=None, name="f"):
    schema = pd.DataFrame({"colName": [name] if data_type else [], "dataType": [data_type] if data_type else []})
    return {"schema": schema, "dataframe": pd.DataFrame({name: values})}


def test_numeric_statistics_match_pandas():
    rng = np.random.default_rng(3)
    values = pd.Series(rng.normal(10, 3, 501))
    values[::7] = np.nan
    stats = calculate_statistics(request(values, "Decimal"))
    assert len(stats) == 1
    assert list(stats.columns) == ["colName", "count", "missing", "unique", "mean", "std", "min",
                                   "25%", "median", "75%", "max"]
    row = stats.iloc[0]
    described = values.describe()
    assert row["colName"] == "f"
    assert row["count"] == described["count"] and row["missing"] == values.isna().sum()
    assert row["unique"] == values.nunique()
    for ours, theirs in [("mean", "mean"), ("std", "std"), ("min", "min"), ("25%", "25%"),
                         ("median", "50%"), ("75%", "75%"), ("max", "max")]:
        assert row[ours] == pytest.approx(described[theirs], rel=1e-12)


def test_categorical_statistics():
    stats = calculate_statistics(request(["b", "a", "b", None, "c"], "Categorical"))
    assert stats.to_dict("records") == [
        {"colName": "f", "count": 4, "missing": 1, "unique": 3, "top": "b", "freq": 2}]


@pytest.mark.parametrize(
    "values, data_type, has_mean",
    [
        ([1, 2, 3], None, True),  # no schema row: the column's own type decides
        (["x", "y"], None, False),
        (["1", "2", "oops"], "Integer", True),  # text that is not a number counts as missing
        ([True, False, True], "Boolean", False),
        ([np.nan, np.nan], "Decimal", True),
    ],
)
def test_type_decides_statistics(values, data_type, has_mean):
    stats = calculate_statistics(request(values, data_type))
    assert ("mean" in stats.columns) is has_mean
    assert "missing" in stats.columns and len(stats) == 1


def test_all_missing_numbers_and_text_junk():
    stats = calculate_statistics(request(["1", "2", "oops"], "Integer")).iloc[0]
    assert (stats["count"], stats["missing"], stats["mean"]) == (2, 1, 1.5)
    empty = calculate_statistics(request([np.nan, np.nan], "Decimal")).iloc[0]
    assert empty["count"] == 0 and pd.isna(empty["mean"]) and pd.isna(empty["median"])


def test_function_pickles_by_reference():
    assert pickle.loads(pickle.dumps(calculate_statistics)) is calculate_statistics
