"""The per-group imputer, checked against the same fills written plainly in pandas."""
import inspect
import logging
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError

from orvalis.column_fill import FeatureWiseImputation

NAN = np.nan
LOGGER = logging.getLogger("test-column-fill")
NOT_FITTED = (
    "This FeatureWiseImputation instance is not fitted yet. \n"
    "                Call 'fit' with appropriate arguments before using this estimator."
)


def strategies(*rows):
    """Table from (colName, customVarType, imputationStrategy) rows."""
    return pd.DataFrame(rows, columns=["colName", "customVarType", "imputationStrategy"])


def imputer(table, by="g"):
    return FeatureWiseImputation(LOGGER, table, by)


# --- the same computation in pandas ---------------------------------------------------------

def pandas_mode(s):
    modes = s.mode()
    return modes.iloc[0] if len(modes) else NAN


def pandas_statistic(word, column, groups=None):
    if word == "mode":
        return pandas_mode(column) if groups is None else column.groupby(groups).agg(pandas_mode)
    target = column if groups is None else column.groupby(groups)
    return getattr(target, {"st.dev": "std"}.get(word, word))()


def pandas_round(value, dtype, overall):
    if dtype == "Decimal":
        return round(value, 2) if overall else value.round(2)
    if dtype == "Integer":
        return value if overall and pd.isna(value) else (round(value) if overall else value.round())
    return value


def pandas_fit_transform(X, table, by):
    X = X.copy()
    overall = {n: pandas_round(pandas_statistic(w, X[n]), t, True)
               for n, t, w in table[["colName", "customVarType", "imputationStrategy"]].itertuples(index=False)}
    X[by] = X[by].fillna(overall[by])
    per_group = {}
    for n, t, w in table[["colName", "customVarType", "imputationStrategy"]].itertuples(index=False):
        if n == by:
            continue
        per_group[n] = pandas_round(pandas_statistic(w, X[n], X[by]), t, False)
        X[n] = X[n].fillna(X[by].map(per_group[n]))
    return X, overall, per_group


@pytest.fixture
def frame():
    rng = np.random.default_rng(7)
    n = 600
    X = pd.DataFrame({
        "g": rng.choice(["a", "b", "c", "d", "e"], n, p=[0.3, 0.25, 0.2, 0.15, 0.1]).astype(object),
        "x": rng.normal(10, 3, n),
        "i": rng.integers(0, 9, n).astype(float),
        "t": rng.choice(["p", "q", "r"], n).astype(object),
        "w": rng.normal(0, 1, n),
    }, index=rng.integers(0, 50, n))  # repeated labels: fills go by position
    for col in X.columns:
        X.loc[rng.random(n) < 0.1, col] = None if col in ("g", "t") else NAN
    X.loc[X["g"] == "e", "w"] = NAN  # a group without any value of w
    return X


@pytest.mark.parametrize("x_word", ["mean", "median", "min", "max", "st.dev", "mode"])
@pytest.mark.parametrize("i_word", ["mean", "mode"])
def test_matches_pandas(frame, x_word, i_word):
    table = strategies(("g", "Categorical", "mode"), ("x", "Decimal", x_word), ("i", "Integer", i_word),
                       ("t", "Text", "mode"), ("w", "Decimal", "median"))
    expected, overall, per_group = pandas_fit_transform(frame, table, "g")
    step = imputer(table)
    X = frame.copy()
    assert step.fit_transform(X) is X
    pd.testing.assert_frame_equal(X, expected)

    assert step.global_config.index.tolist() == ["g", "x", "i", "t", "w"]
    for name, value in overall.items():
        got = step.global_config[name]
        assert got == value if isinstance(value, str) else got == pytest.approx(value, nan_ok=True)
    assert isinstance(step.global_config["i"], int)  # an "Integer" overall value is whole
    stored = step.config["fill_value"]
    assert list(stored) == ["a", "b", "c", "d", "e"]
    assert all(list(inner) == ["x", "i", "t", "w"] for inner in stored.values())
    for col, values in per_group.items():
        got = pd.Series({g: inner[col] for g, inner in stored.items()})
        pd.testing.assert_series_equal(got, values.rename(None).rename_axis(None), check_dtype=False)


def test_new_frame_gaps_unseen_groups_and_missing_group_values(frame):
    table = strategies(("g", "Categorical", "mode"), ("x", "Decimal", "mean"), ("w", "Decimal", "mean"))
    step = imputer(table).fit(frame.copy())
    new = pd.DataFrame({"g": ["a", None, "zz", "e", "b"], "x": [NAN, NAN, NAN, NAN, 1.0],
                        "w": [NAN, 2.0, NAN, NAN, NAN], "other": [NAN] * 5})
    out = step.transform(new)
    top = step.global_config["g"]
    stored = step.config["fill_value"]
    assert out is new
    assert new["g"].tolist() == ["a", top, "zz", "e", "b"]
    assert new["x"].tolist()[:2] == [stored["a"]["x"], stored[top]["x"]]
    assert np.isnan(new["x"].iloc[2])  # group unseen at fit keeps its gap
    assert np.isnan(new["w"].iloc[3])  # group e had no value of w at fit
    assert new["other"].isna().all()  # a column the table does not name
    assert step.output_schema is not step.input_schema
    pd.testing.assert_frame_equal(step.output_schema, step.input_schema)


def test_worked_example_fills_the_callers_group_column_at_fit():
    table = strategies(("city", "Categorical", "mode"), ("price", "Decimal", "mean"))
    X = pd.DataFrame({"city": ["A", "A", "B", None, "A", "B"], "price": [10, 20, 30, 40, NAN, NAN]})
    step = FeatureWiseImputation(LOGGER, table, "city")
    config = step.config
    step.fit(X)
    assert X["city"].tolist() == ["A", "A", "B", "A", "A", "B"]
    assert X["price"].isna().sum() == 2
    assert step.config is config
    assert config == {"fill_value": {"A": {"price": 23.33}, "B": {"price": 30.0}}}
    assert step.global_config.tolist() == ["A", 25.0]
    assert step.input_schema.columns.tolist() == ["colName", "dataType"]
    assert step.input_schema["dataType"].tolist() == ["Categorical", "Decimal"]
    assert table.columns.tolist() == ["colName", "customVarType", "imputationStrategy"]
    step.transform(X)
    assert X["price"].tolist() == [10, 20, 30, 40, 23.33, 30.0]


@pytest.mark.parametrize(
    "values, dtype, overall, group",
    [
        ([2.12, 2.13], "Decimal", 2.12, 2.12),  # mean 2.125: half to even
        ([2.0, 3.0], "Integer", 2, 2.0),  # mean 2.5
        ([3.0, 4.0], "Integer", 4, 4.0),  # mean 3.5
        ([1.0, 2.0], "Text", 1.5, 1.5),
    ],
)
def test_rounding_half_to_even(values, dtype, overall, group):
    table = strategies(("g", "Text", "mode"), ("v", dtype, "mean"))
    step = imputer(table).fit(pd.DataFrame({"g": ["a"] * len(values), "v": values}))
    assert step.global_config["v"] == overall and isinstance(step.global_config["v"], type(overall))
    assert step.config["fill_value"]["a"]["v"] == group


@pytest.mark.filterwarnings("ignore:Mean of empty slice")
@pytest.mark.parametrize(
    "word, dtype, values",
    [
        ("st.dev", "Decimal", [5.0, NAN]),  # a single value has no standard deviation
        ("mean", "Integer", [NAN, NAN]),  # no value: not rounded to a whole number
        ("mode", "Integer", [NAN, NAN]),  # no value: no most frequent value
        ("mode", "Text", [None, None]),
        ("median", "Decimal", [NAN, NAN]),
    ],
)
def test_missing_statistics_leave_the_gaps(word, dtype, values):
    table = strategies(("g", "Text", "mode"), ("v", dtype, word))
    step = imputer(table).fit(pd.DataFrame({"g": ["a", "a"], "v": values}))
    assert pd.isna(step.global_config["v"]) and pd.isna(step.config["fill_value"]["a"]["v"])
    X = pd.DataFrame({"g": ["a", None], "v": [None, None]}, dtype=object)
    step.transform(X)
    assert X["v"].tolist() == [None, None]


def test_mode_tie_takes_the_smallest():
    table = strategies(("g", "Text", "mode"), ("v", "Integer", "mode"))
    step = imputer(table).fit(pd.DataFrame({"g": ["a"] * 4, "v": [3, 1, 3, 1]}))
    assert step.global_config["v"] == 1 and step.config["fill_value"]["a"]["v"] == 1


def test_overall_value_fills_rows_whose_group_stays_missing():
    # the group column's overall value is missing (a single value has no st.dev), so rows
    # without a group value take each column's overall value
    table = strategies(("g", "Decimal", "st.dev"), ("v", "Decimal", "max"))
    step = imputer(table).fit(pd.DataFrame({"g": [1.0, NAN, NAN], "v": [2.0, 9.0, 4.0]}))
    assert list(step.config["fill_value"]) == [1.0]
    X = pd.DataFrame({"g": [NAN, 1.0, 2.0], "v": [NAN, NAN, NAN]})
    step.transform(X)
    assert X["v"].tolist()[:2] == [9.0, 2.0] and np.isnan(X["v"].iloc[2])


def test_table_with_only_the_group_column():
    step = imputer(strategies(("g", "Text", "mode"))).fit(pd.DataFrame({"g": ["a", "a", None]}))
    assert step.config == {"fill_value": {}}
    X = pd.DataFrame({"g": [None, "b"], "v": [NAN, 1.0]})
    step.transform(X)
    assert X["g"].tolist() == ["a", "b"] and np.isnan(X["v"].iloc[0])


def test_frame_without_gaps_comes_back_untouched():
    step = imputer(strategies(("g", "Text", "mode"), ("v", "Decimal", "mean")))
    step.fit(pd.DataFrame({"g": ["a"], "v": [1.0]}))
    X = pd.DataFrame({"other": [1, 2]})  # no group column, but nothing to fill either
    assert step.transform(X) is X
    pd.testing.assert_frame_equal(step.output_schema, step.input_schema)


def test_strategy_word_in_another_case_is_no_strategy():
    text = imputer(strategies(("g", "Text", "mode"), ("t", "Text", "Mode")))
    text.fit(pd.DataFrame({"g": ["a", "a"], "t": ["x", None]}))
    assert text.global_config["t"] is None and text.config["fill_value"]["a"]["t"] is None
    X = pd.DataFrame({"g": ["a"], "t": [None]})
    text.transform(X)
    assert X["t"].tolist() == [None]
    with pytest.raises(TypeError):
        imputer(strategies(("g", "Text", "mode"), ("v", "Decimal", "Mean"))).fit(
            pd.DataFrame({"g": ["a"], "v": [1.0]}))


def test_fit_failures():
    X = pd.DataFrame({"g": [None, "a"], "v": [1.0, 2.0]})
    no_group_row = imputer(strategies(("v", "Decimal", "mean")))
    with pytest.raises(KeyError):
        no_group_row.fit(X)
    assert X["g"].tolist() == [None, "a"]  # failed before the caller's frame changed
    assert no_group_row.config == {}
    with pytest.raises(KeyError):
        imputer(strategies(("g", "Text", "mode"), ("absent", "Decimal", "mean"))).fit(X)
    with pytest.raises(TypeError):
        imputer(strategies(("g", "Text", "mode"), ("g2", "Decimal", "mean"))).fit(X.assign(g2=["x", "y"]))


def test_transform_failures():
    step = imputer(strategies(("g", "Text", "mode"), ("v", "Decimal", "mean")))
    with pytest.raises(NotFittedError) as info:
        step.transform(pd.DataFrame({"v": [NAN]}))
    assert str(info.value) == NOT_FITTED
    step.fit(pd.DataFrame({"g": ["a"], "v": [1.0]}))
    with pytest.raises(KeyError):
        step.transform(pd.DataFrame({"v": [NAN]}))


def test_stored_form():
    table = strategies(("g", "Text", "mode"), ("v", "Decimal", "mean"))
    step = FeatureWiseImputation(logger=LOGGER, strategies=table, impute_by="g")
    assert str(inspect.signature(FeatureWiseImputation)) == "(logger, strategies, impute_by)"
    assert str(inspect.signature(step._compute)) == "(strategy, srs_grp, dtype, overall_aggregation=False)"
    assert (step.config, step.input_schema, step.output_schema, step.global_config) == ({}, {}, {}, {})
    assert step.get_params()["strategies"] is table
    step.fit(pd.DataFrame({"g": ["a", "b"], "v": [1.0, 2.0]}))
    back = pickle.loads(pickle.dumps(step))
    assert type(back) is FeatureWiseImputation and back.config == step.config
    assert set(vars(back)) == {"logger", "strategies", "impute_by", "config", "input_schema",
                               "output_schema", "global_config"}


def cancelling_values(rng, n):
    """Large terms that cancel beside small ones: a plain running sum and pandas' compensated
    sum differ on these, so only the same summation gives the same means."""
    values = rng.normal(0, 1, n) * 10.0 ** rng.integers(-3, 4, n)
    big = rng.random(n) < 0.2
    values[big] = rng.choice([1e16, -1e16], big.sum()) + rng.integers(-3, 4, big.sum())
    return values


@pytest.mark.parametrize("word", ["mean", "median", "min", "max", "st.dev"])
@pytest.mark.parametrize("dtype", ["float64", "int64"])
@pytest.mark.parametrize("type_word", ["Text", "Decimal", "Integer"])  # "Text": not rounded
def test_group_statistics_equal_pandas_exactly(word, dtype, type_word):
    rng = np.random.default_rng(11)
    n = 4000
    groups = rng.integers(0, 60, n).astype(float)
    groups[-1] = 99.0  # a group of one row
    groups[rng.random(n) < 0.02] = NAN  # rows without a group take the overall mode's group
    values = cancelling_values(rng, n) if dtype == "float64" else rng.integers(-10**6, 10**6, n)
    X = pd.DataFrame({"g": groups, "v": values.astype(dtype)})
    if dtype == "float64":
        X.loc[rng.random(n) < 0.1, "v"] = NAN
        X.loc[X["g"] == 7.0, "v"] = NAN  # a group without any value
    table = strategies(("g", "Decimal", "mode"), ("v", type_word, word))
    step = imputer(table).fit(X.copy())
    _, _, per_group = pandas_fit_transform(X, table, "g")
    got = pd.Series({g: inner["v"] for g, inner in step.config["fill_value"].items()})
    expected = per_group["v"]
    assert got.index.tolist() == expected.index.tolist()
    np.testing.assert_array_equal(got.to_numpy(dtype=float), expected.to_numpy(dtype=float))


def _mixed_text(rng, n):
    words = np.array(["b", "a", "é", "ab", "Z", "", "ü", "a b"], dtype=object)
    values = rng.choice(words, n).astype(object)
    values[rng.random(n) < 0.1] = None
    values[rng.random(n) < 0.05] = NAN  # gaps as float NaN objects, as read from files
    return values


@pytest.mark.parametrize(
    "group_kind",
    ["float", "signed zeros", "int", "text", "text with other objects"],
)
@pytest.mark.parametrize("value_kind", ["float", "int", "text", "text with other objects"])
def test_column_types_match_pandas(group_kind, value_kind):
    """Groups and mode columns of every kind read natively or left to the library agree with
    pandas, values and value types alike (the stored fills and the overall values)."""
    rng = np.random.default_rng(5)
    n = 3000
    if group_kind == "float":
        g = rng.integers(0, 40, n).astype(float)
        g[rng.random(n) < 0.05] = NAN
    elif group_kind == "signed zeros":
        g = rng.choice([-0.0, 0.0, 1.5, -2.0], n)
        g[rng.random(n) < 0.05] = NAN
    elif group_kind == "int":
        g = rng.integers(-5, 30, n)
    else:
        g = _mixed_text(rng, n)
        if group_kind == "text with other objects":
            g[::97] = 7  # a number among the texts: the library's grouping decides
    if value_kind == "float":
        v = rng.integers(0, 6, n).astype(float)
        v[rng.random(n) < 0.1] = NAN
    elif value_kind == "int":
        v = rng.integers(0, 6, n)
    else:
        v = _mixed_text(rng, n)
        if value_kind == "text with other objects":
            v[::89] = 3.0
    X = pd.DataFrame({"g": g, "v": v, "w": rng.normal(0, 1, n)})
    table = strategies(("g", "Text", "mode"), ("v", "Text", "mode"), ("w", "Decimal", "median"))
    expected, overall, per_group = pandas_fit_transform(X, table, "g")
    step = imputer(table)
    got = X.copy()
    step.fit_transform(got)
    pd.testing.assert_frame_equal(got, expected)
    for name, value in overall.items():
        assert type(step.global_config[name]) is type(value)
        assert step.global_config[name] == value or (pd.isna(value) and pd.isna(step.global_config[name]))
    stored = step.config["fill_value"]
    keys = per_group["v"].index.tolist()
    assert list(stored) == keys and [type(k) for k in stored] == [type(k) for k in keys]
    for col in ("v", "w"):
        want = per_group[col].tolist()
        have = [stored[k][col] for k in keys]
        assert [type(x) for x in have] == [type(x) for x in want]
        np.testing.assert_array_equal(np.array(have, dtype=object), np.array(want, dtype=object))


def test_most_frequent_tie_and_signed_zero_keys_follow_pandas():
    # overall: 2 and 5 occur equally often (the smaller one); per group: -0.0 seen first
    # stands for both zeros, as in pandas' grouping
    X = pd.DataFrame({"g": [-0.0, 0.0, 0.0, 1.0, NAN], "v": [5, 2, 5, 2, 9]})
    table = strategies(("g", "Decimal", "mode"), ("v", "Integer", "mode"))
    step = imputer(table).fit(X.copy())
    expected, overall, per_group = pandas_fit_transform(X, table, "g")
    assert step.global_config["v"] == overall["v"] == 2
    stored = step.config["fill_value"]
    assert [np.copysign(1, k) for k in stored] == [np.copysign(1, k) for k in per_group["v"].index]
    assert [inner["v"] for inner in stored.values()] == per_group["v"].tolist()


def test_group_column_replaced_as_by_assignment():
    """The caller's frame gets the filled group column as `X[g] = ...` gives it: the labels
    object stays, the old column array is left alone, other columns keep their values, and
    a wide frame is not split into many blocks (no fragmentation warning)."""
    import warnings

    base = np.arange(12, dtype=float).reshape(4, 3)
    base[1, 1] = NAN
    X = pd.DataFrame(base, columns=["a", "g", "b"])
    old_group = X["g"].to_numpy()
    labels = X.columns
    imputer(strategies(("g", "Decimal", "mode"), ("a", "Decimal", "mean"))).fit(X)
    assert X.columns is labels
    assert X["g"].tolist() == [1.0, 1.0, 7.0, 10.0]
    assert np.isnan(old_group[1]) and np.isnan(base[1, 1])  # no write into the old arrays
    assert X["a"].tolist() == [0.0, 3.0, 6.0, 9.0] and X["b"].tolist() == [2.0, 5.0, 8.0, 11.0]

    wide = pd.DataFrame(np.ones((5, 150)), columns=[f"c{i}" for i in range(150)])
    wide.iloc[0, 70] = NAN
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        imputer(strategies(("c70", "Decimal", "mode"), ("c3", "Decimal", "mean")), by="c70").fit(wide)
    assert wide["c70"].tolist() == [1.0] * 5 and wide.columns[70] == "c70"


@pytest.mark.parametrize(
    "values",
    [
        [-0.0] * 301 + [1.0] * 300 + [-1.0] * 300,  # odd count, middle -0.0: pandas gives 0.0
        [-0.0] * 300 + [1.0] * 300 + [-1.0] * 300 + [NAN] * 50,  # even count around -0.0
        list(np.random.default_rng(2).normal(0, 1e8, 1001)) + [np.inf, -np.inf, NAN],
        list(np.arange(1200.0)),  # even: two middle values halved
        [NAN] * 3 + [2.0] * 10,  # few values: pandas' own way
        [0.0, -0.0, 3.0, -0.0, NAN] * 200,  # zero as smallest value
        [NAN] * 4,
    ],
)
@pytest.mark.parametrize("word", ["median", "min", "max"])
@pytest.mark.filterwarnings("ignore:Mean of empty slice", "ignore:All-NaN slice")
def test_overall_statistics_equal_pandas(values, word):
    X = pd.DataFrame({"g": ["a", "b"] * (len(values) // 2) + ["a"] * (len(values) % 2), "v": values})
    step = imputer(strategies(("g", "Text", "mode"), ("v", "Text", word))).fit(X.copy())
    want = getattr(X["v"], word)()
    got = step.global_config["v"]
    assert type(got) is type(want) and np.array_equal([got], [want], equal_nan=True)
    assert np.signbit(got) == np.signbit(want)


@pytest.mark.parametrize("group_kind", ["float with gaps", "text with gaps", "int"])
def test_fit_transform_equals_fit_then_transform(group_kind):
    """fit_transform reuses the group codes that fit read; the frame it gives equals fit then
    transform on a copy, and a subclass's own fit and transform are still the ones called."""
    rng = np.random.default_rng(11)
    n = 2000
    if group_kind == "int":
        g = rng.integers(0, 30, n)
    elif group_kind == "float with gaps":
        g = rng.integers(0, 30, n).astype(float)
        g[rng.random(n) < 0.05] = NAN
    else:
        g = np.array([f"k{v}" for v in rng.integers(0, 30, n)], dtype=object)
        g[rng.random(n) < 0.05] = None
    X = pd.DataFrame({"g": g, "x": rng.normal(0, 1, n), "y": rng.normal(5, 2, n),
                      "t": rng.choice(np.array(["p", "q"], dtype=object), n)})
    for col in ("x", "y", "t"):
        X.loc[rng.random(n) < 0.1, col] = None if col == "t" else NAN
    table = strategies(("g", "Text", "mode"), ("x", "Decimal", "median"), ("y", "Decimal", "mean"),
                       ("t", "Text", "mode"))
    separate = X.copy()
    imputer(table).fit(separate).transform(separate)
    fused = X.copy()
    assert imputer(table).fit_transform(fused) is fused
    pd.testing.assert_frame_equal(fused, separate, check_exact=True)

    calls = []

    class Tracing(FeatureWiseImputation):
        def transform(self, X, y=None):
            calls.append("transform")
            return super().transform(X, y)

    traced = X.copy()
    Tracing(LOGGER, table, "g").fit_transform(traced)
    assert calls == ["transform"]
    pd.testing.assert_frame_equal(traced, separate, check_exact=True)
    with pytest.raises(TypeError):
        imputer(table).fit_transform(X.copy(), sample_weight=None)


def test_frame_taken_from_another_is_filled_as_pandas_assignment_fills_it():
    """Gaps of float columns are written straight into the frame's own columns; a frame taken
    from another one goes through pandas' assignment, which warns and writes as usual."""
    parent = pd.DataFrame({"g": [1.0, 2.0] * 50, "x": np.arange(100.0), "y": np.arange(100.0)})
    parent.loc[[2, 3, 60], "x"] = NAN
    table = strategies(("g", "Text", "mode"), ("x", "Decimal", "mean"))

    taken = parent[parent["y"] >= 1]
    own = taken.copy()
    imputer(table).fit_transform(own)
    assert own["x"].notna().all() and own["y"].tolist() == list(np.arange(1.0, 100.0))
    assert parent["x"].isna().sum() == 3  # a copy shares nothing with the frame it came from

    with pytest.warns(pd.errors.SettingWithCopyWarning):
        imputer(table).fit_transform(taken)
    pd.testing.assert_frame_equal(taken, own)
