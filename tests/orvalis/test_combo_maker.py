"""Generated features: pairwise sums, differences and products, powers, text parts, and the
recorded output schema."""
import itertools
import logging
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from orvalis.combo_maker import AutoGenerateTransformer
from orvalis.mishaps import InvalidSchema

LOG = logging.getLogger("test.combo_maker")


def step(kind, names, **extra):
    return AutoGenerateTransformer(LOG, {"taskType": kind, "featureNames": names, **extra})


def reference_pairs(X, kind, names):
    """The generated columns computed with pandas, one pair at a time."""
    out = {}
    for a, b in itertools.combinations(names, 2):
        x, y = pd.to_numeric(X[a]), pd.to_numeric(X[b])
        pair = pd.concat([x, y], axis=1)
        if kind == "addition":
            values = pair.sum(axis=1)
        elif kind == "multiply":
            values = pair.prod(axis=1)
        else:
            values = np.abs(x.sub(y))
        out[f"{a}_{kind}_{b}"] = values
    return out


def mixed_frame():
    # Repeated index labels, whole numbers, gaps, texts that spell numbers, booleans.
    return pd.DataFrame(
        {
            "i": [2, 5, 7, -3, 0],
            "j": [5, 2, 1, 4, 9],
            "f": [4.0, np.nan, 1.5, np.nan, -2.25],
            "g": [np.nan, 4.0, 2.0, np.nan, 8.0],
            "t": ["3", "4.5", "1e2", "-1", "0"],
            "flag": [True, False, True, True, False],
            "other": list("vwxyz"),
        },
        index=[10, 10, 11, 12, 12],
    )


@pytest.mark.parametrize("kind", ["addition", "subtraction", "multiply"])
def test_pairs_match_pandas(kind):
    names = ["i", "j", "f", "g", "t", "flag"]
    X = mixed_frame()
    expected = reference_pairs(X.copy(), kind, names)
    t = step(kind, names).fit(X)
    assert list(t.feature_dict) == list(itertools.combinations(names, 2))
    assert list(t.feature_dict.values()) == list(expected)
    out = t.transform(X)
    assert out is X
    assert list(X.columns) == list(mixed_frame().columns) + list(expected)
    for name, values in expected.items():
        np.testing.assert_array_equal(X[name].to_numpy(dtype=float), values.to_numpy(dtype=float), err_msg=name)
        assert list(X[name].index) == [10, 10, 11, 12, 12]
    # Two whole-number columns give whole numbers.
    assert X[f"i_{kind}_j"].dtype == np.int64
    assert X[f"i_{kind}_f"].dtype == np.float64


def test_missing_values_and_text_numbers():
    X = pd.DataFrame({"a": [np.nan, np.nan, 2, 5, "3"], "b": [4, np.nan, 5, 2, "4.5"]})
    got = {}
    for kind in ["addition", "subtraction", "multiply"]:
        frame = X.copy()
        step(kind, ["a", "b"]).fit_transform(frame)
        got[kind] = frame[f"a_{kind}_b"].tolist()
    assert got["addition"] == [4, 0, 7, 7, 7.5]
    assert got["multiply"] == [4, 1, 10, 10, 13.5]
    assert np.isnan(got["subtraction"][:2]).all() and got["subtraction"][2:] == [3, 3, 1.5]

    with pytest.raises(ValueError, match="Unable to parse string"):
        step("addition", ["a", "b"]).fit_transform(pd.DataFrame({"a": [1, "word"], "b": [1, 2]}))


def test_two_truth_value_columns_are_subtracted_as_numbers():
    # numpy refuses `-` between booleans; the difference is taken of their values 1 and 0.
    X = pd.DataFrame({"a": [True, False, True, False], "b": [False, False, True, True]})
    with pytest.raises(TypeError):
        X["a"].sub(X["b"])
    step("subtraction", ["a", "b"]).fit_transform(X)
    assert X["a_subtraction_b"].tolist() == [1, 0, 0, 1] and X["a_subtraction_b"].dtype == np.int64


def test_many_pairs_are_added_as_one_block():
    X = pd.DataFrame(np.arange(300, dtype=float).reshape(10, 30), columns=[f"c{k}" for k in range(30)])
    names = list(X.columns)
    expected = reference_pairs(X.copy(), "addition", names)
    with warnings.catch_warnings():
        warnings.simplefilter("error", pd.errors.PerformanceWarning)
        step("addition", names).fit_transform(X)
    assert X.shape == (10, 30 + 435)
    pd.testing.assert_frame_equal(X[list(expected)], pd.DataFrame(expected), check_names=False)


def test_single_source_and_existing_target_name():
    X = pd.DataFrame({"a": [1, 2], "a_addition_b": ["old", "old"], "b": [3, 4]})
    X.columns.name = "features"
    t = step("addition", ["a"]).fit(X)
    assert t.feature_dict == {}
    t.transform(X)
    assert list(t.output_schema["colName"]) == ["a", "a_addition_b", "b"]
    # A generated name that the frame already has is overwritten where it stands.
    step("addition", ["a", "b"]).fit_transform(X)
    assert list(X.columns) == ["a", "a_addition_b", "b"]
    assert X["a_addition_b"].tolist() == [4, 6]
    # New columns join the frame as pandas adds them, the column axis keeping its name.
    step("multiply", ["a", "b"]).fit_transform(X)
    assert list(X.columns) == ["a", "a_addition_b", "b", "a_multiply_b"] and X.columns.name == "features"


@pytest.mark.parametrize(
    "exponent, name",
    [(2, "x_power2"), (2.0, "x_power2.0"), (0.5, "x_power0.5"), (0.00001, "x_power1e-05"),
     (-1, "x_power-1"), (1e16, "x_power1e+16"), (0, "x_power0")],
)
def test_power_names_and_values(exponent, name):
    X = pd.DataFrame({"x": [1.0, 2.0, np.nan, 4.0], "z": [1.0, 2.0, 3.0, 4.0]})
    t = step("power", ["x", "x", "z"], exponent=exponent).fit(X)
    assert list(t.feature_dict) == ["x", "z"] and t.feature_dict["x"] == name
    t.transform(X)
    expected = np.power(X["x"], exponent)
    np.testing.assert_array_equal(X[name].to_numpy(), expected.to_numpy())
    if exponent == 0:
        assert X[name].tolist() == [1, 1, 1, 1]


def test_power_whole_numbers_and_failures():
    X = pd.DataFrame({"y": [1, 2, 3], "s": ["2", "3", "4"]})
    step("power", ["y", "s"], exponent=2).fit_transform(X)
    assert X["y_power2"].dtype == np.int64 and X["s_power2"].tolist() == [4, 9, 16]
    with pytest.raises(ValueError, match="negative integer powers"):
        step("power", ["y"], exponent=-2).fit_transform(pd.DataFrame({"y": [1, 2]}))
    # Without an exponent the name is made all the same, and transform fails.
    t = step("power", ["y"]).fit(X)
    assert t.feature_dict == {"y": "y_powerNone"}
    columns = list(X.columns)
    with pytest.raises(TypeError):
        t.transform(X)
    assert list(X.columns) == columns


@pytest.mark.parametrize(
    "cells, count, added, removed",
    [
        (["a-b-c", "d-e"], 3, {"code_split0": ["a", "d"], "code_split1": ["b", "e"]}, True),
        (["a-b", "c"], 3, {"code_split0": ["a", "c"]}, True),
        (["a-b-c", "d-e-f"], 2, {"code_split0": ["a", "d"], "code_split1": ["b", "e"]}, True),
        (["a--b", "-x-"], 3, {"code_split0": ["a", ""], "code_split1": ["", "x"], "code_split2": ["b", ""]}, True),
        (["ab", "c"], 3, {}, False),
    ],
)
def test_split_parts(cells, count, added, removed):
    X = pd.DataFrame({"code": cells, "keep": [1, 2]}, index=[5, 5])
    t = step("split", ["code"], delimiter="-", featureSplitCount=count).fit(X)
    assert t.feature_dict == {"code": [f"code_split{j}" for j in range(count)]}
    t.transform(X)
    base = ["keep"] if removed else ["code", "keep"]
    assert list(X.columns) == base + list(added)
    for name, values in added.items():
        assert X[name].tolist() == values
    if not removed:
        assert X["code"].tolist() == cells
    # The pandas way of cutting agrees with the kept parts.
    parts = pd.Series(cells).str.split("-", expand=True).iloc[:, :count].dropna(axis=1)
    if removed:
        assert [parts[j].tolist() for j in parts.columns] == list(added.values())


def test_split_settings_are_checked_in_fit():
    with pytest.raises(ValueError, match="'featureSplitCount' must be at least 1"):
        step("split", ["c"], delimiter="-", featureSplitCount=0).fit(None)
    with pytest.raises(TypeError, match="'featureSplitCount' must be a whole number"):
        step("split", ["c"], delimiter="-", featureSplitCount=2.0).fit(None)
    with pytest.raises(TypeError, match="'featureSplitCount'"):
        step("split", ["c"], delimiter="-").fit(None)
    for delimiter in [None, "--", "", 5]:
        with pytest.raises(ValueError, match="'delimiter' must be one character"):
            step("split", ["c"], delimiter=delimiter, featureSplitCount=2).fit(None)
    assert step("split", ["c"], delimiter="·", featureSplitCount=np.int64(2)).fit(None).feature_dict == {
        "c": ["c_split0", "c_split1"]}


def test_split_needs_text_cells():
    t = step("split", ["c"], delimiter="-", featureSplitCount=2)
    with pytest.raises(ValueError, match="^AutoGenerateTransformer: the column 'c' holds values of type int64, not "
                                         "texts; only text columns can be split$"):
        t.fit_transform(pd.DataFrame({"c": [1, 2]}))
    frame = pd.DataFrame({"c": ["a-b", None]})
    with pytest.raises(TypeError, match="not texts"):
        t.fit_transform(frame)
    assert list(frame.columns) == ["c"]
    # Text held as categories or as the string type is cut as well, into parts of the types
    # the library's own cut gives.
    for dtype in ["category", "string"]:
        source = pd.Series(["a-b", "c-d"], dtype=dtype)
        frame = pd.DataFrame({"c": source})
        step("split", ["c"], delimiter="-", featureSplitCount=2).fit_transform(frame)
        assert frame.to_dict("list") == {"c_split0": ["a", "c"], "c_split1": ["b", "d"]}
        assert frame.dtypes.tolist() == source.str.split("-", expand=True).dtypes.tolist()


def test_output_schema_is_recorded_then_checked():
    t = step("split", ["code"], delimiter="-", featureSplitCount=3)
    first = pd.DataFrame({"code": ["a-b-c", "d-e"]})
    t.fit_transform(first)
    assert list(t.output_schema["colName"]) == ["code_split0", "code_split1"]
    # Cells that cut into other parts give other columns.
    for cells in (["a-b-c", "d-e-f"], ["a", "b"]):
        later = pd.DataFrame({"code": cells})
        with pytest.raises(InvalidSchema) as caught:
            t.transform(later)
        assert str(caught.value) == ("The schema for the task is invalid. Arguments: "
                                     "Output schema is invalid for the transformer.")
        assert caught.value.err_args == "Output schema is invalid for the transformer."
    # The source column of a transformed frame is gone.
    with pytest.raises(KeyError):
        t.transform(first)
    # A new fit keeps the record.
    with pytest.raises(InvalidSchema):
        t.fit_transform(pd.DataFrame({"code": ["x-y", "z-w"], "more": [1, 2]}))
    assert t.transform(pd.DataFrame({"code": ["x-y", "z-w"]})) is not None


def test_construction_and_failures():
    t = step("addition", ["a", "b"], exponent=3, extra="kept")
    assert (t.task_type, t.input_features, t.power, t.delimiter, t.feature_split_count) == (
        "addition", ["a", "b"], 3, None, None)
    assert t.input_schema == [] and t.output_schema == [] and not hasattr(t, "feature_dict")
    assert set(t.get_params()) == {"logger", "feature_obj"}
    assert clone(t).feature_obj == t.feature_obj
    with pytest.raises(AttributeError):
        t.transform(pd.DataFrame({"a": [1], "b": [2]}))
    with pytest.raises(KeyError, match="taskType"):
        AutoGenerateTransformer(LOG, {"featureNames": ["a"]})
    with pytest.raises(KeyError, match="featureNames"):
        AutoGenerateTransformer(LOG, {"taskType": "power"})
    with pytest.raises(TypeError):
        step("multiply", ["a", 3]).fit(None)
    with pytest.raises(ValueError, match="unknown setting 'taskType' 'Addition'"):
        step("Addition", ["a", "b"]).fit(None)
    with pytest.raises(ValueError) as info:
        step("A" * 5000, ["a", "b"]).fit(None)
    assert str(info.value) == ("AutoGenerateTransformer: unknown setting 'taskType' '" + "A" * 56 + "...; expected "
                               "'addition', 'subtraction', 'multiply', 'power' or 'split'")


@pytest.mark.parametrize("kind, names, message", [
    ("addition", ["a", "missing"], "the column 'missing' named in 'featureNames' is not in the data"),
    ("power", ["gone", "a", "n" * 5000], "the columns 'gone' and '" + "n" * 56 + "... named in 'featureNames' "
                                         "are not in the data"),
    ("split", ["a", "gone"], "the column 'gone' named in 'featureNames' is not in the data"),
])
def test_a_feature_name_the_data_lack_is_named_before_anything_is_written(kind, names, message):
    frame = pd.DataFrame({"a": ["1-2", "3-4"]})
    t = step(kind, names, exponent=2, delimiter="-", featureSplitCount=2).fit(None)
    with pytest.raises(KeyError) as info:
        t.transform(frame)
    assert info.value.args[0] == "AutoGenerateTransformer: " + message
    assert list(frame.columns) == ["a"] and t.output_schema == []


def test_stored_step_keeps_working():
    t = step("multiply", ["a", "b"])
    t.fit_transform(pd.DataFrame({"a": [1, 2], "b": [3, 4]}))
    again = pickle.loads(pickle.dumps(t))
    assert again.feature_dict == {("a", "b"): "a_multiply_b"}
    out = again.transform(pd.DataFrame({"a": [5], "b": [6]}))
    assert out["a_multiply_b"].tolist() == [30]
    with pytest.raises(InvalidSchema):
        again.transform(pd.DataFrame({"a": [5], "b": [6], "c": [1]}))
