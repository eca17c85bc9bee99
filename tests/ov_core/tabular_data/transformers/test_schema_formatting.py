"""Formatting by schema compared value for value and dtype for dtype with the plain pandas
way of the same conversions (to_numeric with errors coerced; stripped, lower-cased truth
words), on texts that tempt a reader of numbers or words to differ."""
import numpy as np
import pandas as pd
import pytest
from pandas.api import types

from ov_core.tabular_data.transformers.build_schema import DataFrameSchema

TRUTH_WORDS = {"true": True, "1": True, "1.0": True, "false": False, "0": False, "0.0": False}


def pandas_format(s, word):
    if word in ("Integer", "Decimal"):
        values = s if types.is_numeric_dtype(s.dtype) else pd.to_numeric(s, errors="coerce")
        if word == "Integer" and not values.isna().any():
            if types.is_integer_dtype(values.dtype):
                return values
            v = values.to_numpy(dtype=float)
            if len(v) and np.isfinite(v).all() and (v % 1 == 0).all() and (np.abs(v) < 2.0**53).all():
                return values.astype("int64")
        return values.astype("float64")
    mapped = s.astype(str).str.strip().str.lower().map(TRUTH_WORDS).where(s.notna(), np.nan)
    return mapped.astype(bool) if not mapped.isna().any() else mapped.astype(object)


def assert_same(ours, theirs, label):
    assert ours.dtype == theirs.dtype, (label, ours.dtype, theirs.dtype)
    pd.testing.assert_series_equal(ours, theirs, check_names=False, check_exact=True, obj=repr(label))
    if ours.dtype == object:
        assert [type(v) for v in ours] == [type(v) for v in theirs], label
    if ours.dtype.kind == "f":  # -0.0 and 0.0 compare equal: the signs too
        np.testing.assert_array_equal(np.signbit(ours.to_numpy()), np.signbit(theirs.to_numpy()), err_msg=repr(label))


def format_by(word, values):
    index = np.arange(len(values)) * 3  # labels other than positions
    frame = pd.DataFrame({"c": pd.Series(values, dtype=object, index=index)})
    schema = pd.DataFrame({"colName": ["c"], "dataType": [word]})
    return DataFrameSchema(None).format_data_by_schema(frame, schema)[0]["c"], frame["c"]


NUMBER_COLUMNS = [
    ["1", "2", "3"],
    [" 1", "2 ", "\t+3\n", "\v4\f", "-0"],
    ["1.5", "-2.25", ".5", "5.", "+.5", "-0.0", "1e3", "2.5E-2", "7e+0", "1E22", "3e-22"],
    ["007", "0.10", "00.5"],
    ["inf", "-Infinity", "+INF", "infinity", "1"],
    [" inf", "inf ", "nan", "NaN", "-nan", "1"],
    ["1,000", "1.000,5", "1_000", "0x1A", "1e", "1e+", ".", "+", "-", "+-1", "1..2", "1 2"],
    ["\u0661\u0662", "\uff11", "\u00a012", "12\u2003", "\x1c12", "\u00bd"],
    ["", "  ", None, np.nan, "4"],
    [None, None],
    ["9223372036854775807", "-9223372036854775808"],
    ["9223372036854775808", "1"],
    ["18446744073709551615", "0"],
    ["18446744073709551616", "1"],
    ["9223372036854775808", "-1"],
    ["9223372036854775808", None],
    ["12345678901234567", "1.5"],
    ["123456789012345678", "1.5"],
    ["000000000000000000001"],
    ["000000000000000000001", "1.5"],
    ["0.1234567890123456789", "1e-30", "1e400", "1e-400", "2.2250738585072014e-308"],
    ["9007199254740993", "1"],
    ["9007199254740993.0", "1"],
    ["1\x002", "3"],
    [1, "2", 3.5, None],
    [True, "1"],
    [b"1", "2"],
    [],
]


@pytest.mark.parametrize("values", NUMBER_COLUMNS, ids=range(len(NUMBER_COLUMNS)))
@pytest.mark.parametrize("word", ["Integer", "Decimal"])
def test_numbers_in_text_match_pandas(values, word):
    ours, original = format_by(word, values)
    assert_same(ours, pandas_format(original, word), values)


TRUTH_COLUMNS = [
    ["true", "FALSE", " True ", "false\n", "1", "0", "1.0", "0.0"],
    ["true", "yes", "1.00", "-0", "t", ""],
    ["true", None, np.nan, "false"],
    ["\x1ctrue\x1f", "\tFALSE\r"],
    ["\u3000true", "false\u00a0", "\u0130"],  # blanks beyond ASCII, a capital that lowers to two letters
    [True, False, None],
    [1, 0, 1.0, 0.0, -0.0, "true"],
    [None],
]


@pytest.mark.parametrize("values", TRUTH_COLUMNS, ids=range(len(TRUTH_COLUMNS)))
def test_truth_words_match_pandas(values):
    ours, original = format_by("Boolean", values)
    assert_same(ours, pandas_format(original, "Boolean"), values)


def random_numbers(rng, n, fractions):
    mantissa = rng.integers(0, 10**9, n).astype(str)
    signs = rng.choice(np.array(["", "-", "+"], dtype=object), n)
    texts = signs + mantissa
    if fractions:
        point = rng.integers(0, 6, n)
        texts = np.array([t if p == 0 else t[:-p] + "." + t[-p:] if len(t.lstrip("+-")) > p else t
                          for t, p in zip(texts, point)], dtype=object)
        exponent = rng.choice(np.array(["", "", "e5", "E-7", "e+12", "e-15"], dtype=object), n)
        texts = texts + exponent
    blanks = rng.choice(np.array(["", "", " ", "\t"], dtype=object), n)
    return pd.Series(blanks + texts + blanks[::-1], dtype=object)


@pytest.mark.parametrize("fractions", [False, True])
@pytest.mark.parametrize("word", ["Integer", "Decimal"])
def test_random_numbers_match_pandas(fractions, word):
    rng = np.random.default_rng(3)
    column = random_numbers(rng, 20000, fractions)
    ours, original = format_by(word, column.tolist())
    assert_same(ours, pandas_format(original, word), (word, fractions))


def test_formatted_frame_matches_pandas_column_by_column():
    rng = np.random.default_rng(5)
    n = 5000
    frame = pd.DataFrame(
        {
            "int": rng.integers(0, 1000, n),
            "dec": rng.normal(size=n),
            "whole": rng.integers(0, 50, n).astype(float),
            "flag": rng.random(n) < 0.3,
            "yes": rng.choice(np.array(["true", "false", "TRUE", " False "], dtype=object), n),
            "qty": rng.integers(1, 10**6, n).astype(str).astype(object),
            "price": np.char.mod("%.2f", rng.random(n) * 100).astype(object),
            "city": rng.choice(np.array(["Oslo", "Rome", "Lima"], dtype=object), n),
        },
        index=rng.permutation(n),
    )
    for name in ["yes", "qty", "price", "city"]:
        frame.loc[rng.random(n) < 0.05, name] = None
    original = frame.copy()
    schema, formatted = DataFrameSchema(None).get_formatted_data_and_schema(frame)
    words = dict(zip(schema["colName"], schema["dataType"]))
    assert words == {"int": "Integer", "dec": "Decimal", "whole": "Integer", "flag": "Boolean", "yes": "Boolean",
                     "qty": "Integer", "price": "Decimal", "city": "Categorical"}
    for name in ["int", "dec", "whole", "qty", "price"]:
        assert_same(formatted[name], pandas_format(frame[name], words[name]), name)
    assert_same(formatted["yes"], pandas_format(frame["yes"], "Boolean"), "yes")
    pd.testing.assert_series_equal(formatted["city"], frame["city"])
    assert schema["memType"].tolist() == [str(t) for t in formatted.dtypes]
    numeric = formatted[["int", "dec", "whole", "qty", "price"]]
    stats = schema.set_index("colName").loc[numeric.columns]
    np.testing.assert_allclose(stats["mean"], numeric.mean().to_numpy(), rtol=1e-12)
    np.testing.assert_array_equal(stats["median"], numeric.median().to_numpy())

    # The formatted frame shares no memory with the given one.
    for i in range(formatted.shape[1]):
        formatted.iloc[0, i] = formatted.iloc[1, i]
    pd.testing.assert_frame_equal(frame, original)
