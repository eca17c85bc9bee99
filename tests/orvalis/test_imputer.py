"""The strategy-table imputer: fill values learnt into the caller's table, fills and drops."""
import inspect
import math
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from orvalis.imputer import Imputer

NAN = np.nan


def table(*rows):
    """Strategy table from (colName, dataType, imputationStrategy) rows."""
    return pd.DataFrame(
        [{"colName": n, "dataType": t, "missing": 0, "imputationStrategy": s} for n, t, s in rows]
    )


def fitted_value(values, strategy, dtype):
    t = table(("a", dtype, strategy))
    Imputer(t).fit(pd.DataFrame({"a": values}))
    return t.at[0, "fill_value"]


@pytest.mark.parametrize(
    "values, strategy, dtype, expected",
    [
        ([1, 2, NAN, 4], "mean", "Integer", 2),  # 7/3 truncated
        ([1.0, 2.0], "mean", "Decimal", 1.5),
        ([1, 2, 3, 10], "median", "Decimal", 2.5),
        ([1, 2, 3, 4], "st.dev", "Decimal", math.sqrt(5 / 3)),
        (["b", "a", "b", "a", "c"], "mode", "Categorical", "a"),
        ([3, 1, 3, 1, NAN], "mode", "Integer", 1),
        ([5.0, -2.5, NAN], "min", "Decimal", -2.5),
        ([5, -2, NAN], "max", "Text", "5.0"),
        ([3, 1, 3], "mode", "Text", "3"),
        ([0, 0, 1], "mode", "Boolean", False),
        (["2021-01-02", "2021-01-01"], "min", "Datetime", pd.Timestamp("2021-01-01")),
        ([4, 1, 4], "mode", "Unstructured", np.int64(4)),  # unchanged
    ],
)
def test_fit_statistics_converted_to_the_row_type(values, strategy, dtype, expected):
    value = fitted_value(values, strategy, dtype)
    if isinstance(expected, float):
        assert isinstance(value, float) and value == pytest.approx(expected, rel=1e-15)
    else:
        assert value == expected and type(value) is type(expected)


def test_fit_writes_into_the_callers_table_and_refits_from_scratch():
    t = table(("a", "Decimal", "mean"), ("b", "Text", "Delete"), ("c", "Text", "custom"),
              ("d", "Decimal", "mean"), ("e", "Text", "custom"))
    imputer = Imputer(t, custom_imputation_feature={"d": "given", "e": 7, "zz": 1})
    assert imputer.impute_strategies is t and "fill_value" not in t
    assert list(imputer.input_schema.columns) == ["colName", "dataType"]
    assert imputer.input_schema is not imputer.output_schema
    X = pd.DataFrame({"a": [1.0, 3.0], "b": ["x", None], "c": ["p", "q"], "d": [1.0, 2.0], "e": [0, 1]})
    assert imputer.fit(X) is imputer
    # custom values replace statistics and are not converted; "delete" and a "custom" row
    # without a value stay empty
    assert t["fill_value"].tolist() == [2.0, None, None, "given", 7]
    Imputer(t).fit(X.assign(a=[10.0, 20.0]))
    assert t["fill_value"].tolist() == [15.0, None, None, 1.5, None]


def test_transform_fills_and_drops_in_place():
    t = table(("a", "Integer", "mean"), ("b", "Text", "DELETE"), ("a", "Integer", "max"),
              ("gone", "Decimal", "mean"))
    imputer = Imputer(t).fit(pd.DataFrame({"a": [1, 2, NAN, 4], "b": ["x"] * 4, "gone": [1.0] * 4}))
    X = pd.DataFrame({"a": [NAN, 5.0, NAN, 6.0], "b": ["x", None, "y", "z"], "free": [NAN] * 4},
                     index=[10, 20, 30, 40])
    out = imputer.transform(X)
    assert out is X
    # first table row for "a" wins (mean 7/3 -> 2); rows missing "b" dropped, labels kept;
    # the unnamed column keeps its gaps; the table row for a column X lacks is ignored
    assert X.index.tolist() == [10, 30, 40]
    assert X["a"].tolist() == [2.0, 2.0, 6.0]
    assert X["free"].isna().all()
    assert imputer.transform(X) is X  # transform leaves the table as it was
    assert t["fill_value"].tolist()[:2] == [2, None]


def test_fit_transform_returns_the_frame_it_was_given():
    t = table(("a", "Decimal", "median"))
    X = pd.DataFrame({"a": [1.0, NAN, 3.0]})
    assert Imputer(t).fit_transform(X) is X
    assert X["a"].tolist() == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("dtype", ["Integer", "Decimal", "Categorical", "Text", "Boolean", "Datetime"])
@pytest.mark.parametrize(
    "strategy, values",
    [("mean", [NAN, NAN]), ("mode", [NAN, NAN]), ("max", [None, None]), ("Mean", [1.0, 2.0]),
     ("average", [1.0, 2.0]), (None, [1.0, 2.0])],
)
def test_missing_statistic_gives_a_missing_fill_value(strategy, values, dtype):
    """No statistic: no crash, no invented text or truth value, and the gaps stay."""
    t = table(("a", dtype, strategy))
    imputer = Imputer(t).fit(pd.DataFrame({"a": values}))
    fill = t.at[0, "fill_value"]
    assert fill is pd.NaT if dtype == "Datetime" else (isinstance(fill, float) and np.isnan(fill))
    X = pd.DataFrame({"a": [None, 1.0]})
    imputer.transform(X)
    assert X["a"].iloc[0] is None or pd.isna(X["a"].iloc[0])


def test_failed_fit_leaves_the_table_as_it_was():
    t = table(("a", "Decimal", "mean"), ("b", "Decimal", "mean"))
    imputer = Imputer(t).fit(pd.DataFrame({"a": [1.0], "b": [2.0]}))
    with pytest.raises(TypeError):
        imputer.fit(pd.DataFrame({"a": [5.0], "b": ["text"]}))
    assert t["fill_value"].tolist() == [1.0, 2.0]
    with pytest.raises(KeyError):
        imputer.fit(pd.DataFrame({"a": [5.0]}))
    assert t["fill_value"].tolist() == [1.0, 2.0]


@pytest.mark.parametrize(
    "action, error",
    [
        (lambda: Imputer(pd.DataFrame({"colName": ["a"]})), KeyError),
        # "Integer" statistic that cannot be converted: a text mode
        (lambda: Imputer(table(("a", "Integer", "mode"))).fit(pd.DataFrame({"a": ["x"]})), ValueError),
        # a "custom" row without a custom value has nothing to fill with
        (lambda: Imputer(table(("a", "Text", "custom"))).fit_transform(pd.DataFrame({"a": [None, "x"]})),
         ValueError),
        # transform before fit, on a column the table names
        (lambda: Imputer(table(("a", "Text", "delete"))).transform(pd.DataFrame({"a": [1]})), KeyError),
    ],
)
def test_failures(action, error):
    with pytest.raises(error):
        action()


def test_transform_before_fit_without_named_columns_returns_the_frame():
    X = pd.DataFrame({"z": [NAN]})
    assert Imputer(table(("a", "Text", "mode"))).transform(X) is X


@pytest.mark.parametrize(
    "value, dtype, expected",
    [
        ("5", "Integer", 5),
        (2.9, "Integer", 2),
        (-2.9, "Integer", -2),
        (np.float64(7 / 3), "Decimal", 7 / 3),
        (NAN, "Decimal", NAN),
        (3.0, "Categorical", "3.0"),
        (3, "Text", "3"),
        ("abc", "Text", "abc"),
        (0, "Boolean", False),
        ("", "Boolean", False),
        (None, "Boolean", False),
        (NAN, "Boolean", True),
        ("no", "Boolean", True),
        ("2020-05-01", "Datetime", pd.Timestamp("2020-05-01")),
        (None, "Datetime", None),
        ([1, 2], "Unstructured", [1, 2]),
        (1.5, 3, 1.5),
    ],
)
def test_convert_datatype(value, dtype, expected):
    out = Imputer.convert_datatype(value, dtype)
    if isinstance(expected, float) and math.isnan(expected):
        assert math.isnan(out)
    else:
        assert out == expected and type(out) is type(expected)


@pytest.mark.parametrize("value, dtype", [(None, "Integer"), ("abc", "Integer"), (NAN, "Integer")])
def test_convert_datatype_failures(value, dtype):
    with pytest.raises((TypeError, ValueError)):
        Imputer.convert_datatype(value, dtype)


def test_stored_form():
    t = table(("a", "Decimal", "mean"))
    imputer = Imputer(t, {"a": 1})
    assert str(inspect.signature(Imputer)) == "(impute_strategies, custom_imputation_feature=None)"
    assert Imputer.__module__ == "orvalis.imputer"
    params = imputer.get_params()
    assert params["impute_strategies"] is t and params["custom_imputation_feature"] == {"a": 1}
    assert isinstance(clone(imputer), Imputer)
    imputer.fit(pd.DataFrame({"a": [1.0]}))
    back = pickle.loads(pickle.dumps(imputer))
    assert type(back) is Imputer
    assert back.impute_strategies["fill_value"].tolist() == [1]
    assert set(vars(back)) == {"impute_strategies", "custom_imputation_feature", "input_schema", "output_schema"}
