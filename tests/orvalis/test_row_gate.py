"""Conditional row filter: casting the configured values, the fourteen method words, and
where the filter changes the caller's frame."""
import logging
import operator
import pickle
from datetime import datetime

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError

from orvalis.row_gate import ConditionalFiltering

LOG = logging.getLogger("test.row_gate")

COMPARE = {
    "equalTo": operator.eq, "greaterThan": operator.gt, "lessThan": operator.lt,
    "greaterThanEqual": operator.ge, "lessThanEqual": operator.le,
    "dateEqualTo": operator.eq, "dateGreaterThanEqual": operator.ge, "dateLessThanEqual": operator.le,
    "dateGreaterThan": operator.gt, "dateLessThan": operator.lt,
}
ROW_WORDS = list(COMPARE) + ["removeNumber", "equalClass", "removeClass"]


def cond(method, feature, data_type, value):
    return {"method": method, "featureName": feature, "dataType": data_type, "value": value}


def run(X, *conditions):
    return ConditionalFiltering(LOG, list(conditions)).fit_transform(X)


def reference(frame, method, column, value):
    """What the method does, written with pandas."""
    if method in COMPARE:
        return frame[COMPARE[method](frame[column], value)]
    if method == "removeNumber":
        out = frame.copy()
        out.drop(out[out[column] == value].index, inplace=True)
        return out
    if method == "equalClass":
        return frame[frame[column].isin(value)]
    return frame[~frame[column].isin(value)]


def frame():
    # Repeated labels, gaps in every column.
    return pd.DataFrame(
        {
            "real": [4.0, 5.0, 6.0, np.nan, 5.0, -1.5],
            "whole": [4, 5, 6, 7, 5, -1],
            "flag": [True, False, True, True, False, False],
            "text": ["b", "a", None, "ba", "é", "b"],
            "when": pd.to_datetime(["2021-03-04", "2021-03-04 00:00:01", None, "2021-03-03 23:59:59",
                                    "2021-03-05", "2021-03-04"]),
            "cat": pd.Categorical(["b", "a", "b", None, "c", "a"]),
            "nullable": pd.array([4, 5, None, 6, 5, 1], dtype="Int64"),
            "narrow": np.array([0.1, 5.0, 6.0, np.nan, 0.1, 2.0], dtype="float32"),
            "mixed": [5, "5", 5.0, None, "a", 6],
            "aware": pd.to_datetime(["2021-03-04", "2021-03-05", None, "2021-03-04", "2021-03-03",
                                     "2021-03-06"]).tz_localize("Europe/Berlin"),
        },
        index=[0, 0, 1, 2, 2, 3],
    )


CASES = [
    # (column, cast values that the column is compared with)
    ("real", [5.0, 5, -1.5, 2**70]),
    ("whole", [5, 5.0, 4.5, True]),
    ("flag", [1, 0.5]),
    ("text", ["b", "a", "ba", "", "é"]),
    ("when", ["2021-03-04 00:00:00", "2021-03-03 23:59:59", "1500-01-01 00:00:00"]),
    ("cat", ["b", "z"]),
    ("nullable", [5, 5.5]),
    ("narrow", [0.1, 5.0]),
    ("mixed", [5, "5"]),
    ("aware", ["2021-03-04 00:00:00"]),
]


@pytest.mark.parametrize("column, values", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("method", ROW_WORDS)
def test_every_word_agrees_with_pandas(method, column, values):
    for value in values:
        if method in ("equalClass", "removeClass"):
            value = [value]
        # The cast value is placed directly, so that every kind of value meets every column.
        f = ConditionalFiltering(LOG, [])
        f.casted_cfg = [{"method": method, "featureName": column, "dataType": "Text", "value": value}]
        X = frame()
        try:
            expected = reference(frame(), method, column, value)
        except TypeError:
            with pytest.raises(TypeError):
                f.transform(X)
            continue
        out = f.transform(X)
        pd.testing.assert_frame_equal(out, expected, obj=f"{method} {column} {value!r}")
        if method == "removeNumber":
            assert out is X
        else:
            pd.testing.assert_frame_equal(X, frame())


def test_numeric_words_on_a_small_column():
    X = pd.DataFrame({"v": [4, 5, 6]}, index=[10, 11, 12])
    kept = {word: run(X.copy(), cond(word, "v", "Integer", 5))["v"].tolist()
            for word in ["greaterThan", "greaterThanEqual", "lessThan", "lessThanEqual", "equalTo", "removeNumber"]}
    assert kept == {"greaterThan": [6], "greaterThanEqual": [5, 6], "lessThan": [4], "lessThanEqual": [4, 5],
                    "equalTo": [5], "removeNumber": [4, 6]}
    assert run(X.copy(), cond("greaterThan", "v", "Integer", 4)).index.tolist() == [11, 12]


def test_date_values_compare_as_instants_or_texts():
    X = pd.DataFrame({"d": pd.to_datetime(["2021-03-03 12:00", "2021-03-04", "2021-03-04 00:00:01", None]),
                      "s": ["2021-03-04", "2021-03-04", "2021-03-05", None]})
    assert run(X, cond("dateGreaterThan", "d", "Datetime", "2021-03-04"))["d"].tolist() == [
        pd.Timestamp("2021-03-04 00:00:01")]
    assert len(run(X, cond("dateGreaterThanEqual", "d", "Datetime", "2021-03-04"))) == 2
    assert run(X, cond("dateEqualTo", "d", "Datetime", "2021-03-04")).index.tolist() == [1]
    assert run(X, cond("dateLessThan", "d", "Datetime", "2021-03-04T00:00:00.500+02:00")).index.tolist() == [0]
    # A column of date texts compares text with text: the value always carries the time.
    assert run(X, cond("dateEqualTo", "s", "Datetime", "2021-03-04")).empty
    assert run(X, cond("dateLessThan", "s", "Datetime", "2021-03-04")).index.tolist() == [0, 1]


@pytest.mark.parametrize(
    "data_type, value, cast",
    [
        ("Categorical", 5, "5"), ("Text", 5.5, "5.5"), ("Text", "abc", "abc"),
        ("Decimal", "3.25", 3.25), ("Decimal", 2, 2.0),
        ("Integer", 7.9, 7), ("Integer", -7.9, -7), ("Integer", "7.9", 7), ("Integer", 3, 3),
        ("Datetime", "2021-03-04", "2021-03-04 00:00:00"),
        ("Datetime", "2021-03-04T10:20:30.123+02:00", "2021-03-04 10:20:30"),
        ("Datetime", "2021-03-04 10", "2021-03-04 10:00:00"),
        ("Datetime", "2021-03-04T10:20-05:30", "2021-03-04 10:20:00"),
        ("Datetime", "2021-03-04 10:20:30.123456", "2021-03-04 10:20:30"),
        ("Datetime", "2021-03-04T10:20:30+01:00:30", "2021-03-04 10:20:30"),
        ("Boolean", "2020-02-29", "2020-02-29 00:00:00"),
        ("Anything", "2021-12-31T23:59:59", "2021-12-31 23:59:59"),
    ],
)
def test_values_are_cast_by_data_type(data_type, value, cast):
    f = ConditionalFiltering(LOG, [cond("equalTo", "c", data_type, value)]).fit(None)
    got = f.casted_cfg[0]["value"]
    assert got == cast and type(got) is type(cast)
    if data_type not in ("Categorical", "Text", "Decimal", "Integer"):
        # The accepted forms are read as Python reads them, less fraction and offset.
        assert datetime.fromisoformat(value).strftime("%Y-%m-%d %H:%M:%S") == cast


@pytest.mark.parametrize(
    "data_type, value, expected",
    [
        ("Decimal", "abc", "a number"), ("Integer", None, "a number (cut to its whole part)"),
        ("Integer", "inf", "a number (cut to its whole part)"),
        *[("Datetime", v, "a date or date-time text such as 2021-03-04 or 2021-03-04 10:20:30")
          for v in ["2021-03-04T10:20:30Z", "20210304", "2021-03-04T10:20:30.12", "2021-02-30", "2021-W09-4",
                    "04/03/2021", 20210304]],
        ("Boolean", "true", "a date or date-time text such as 2021-03-04 or 2021-03-04 10:20:30"),
    ],
)
def test_values_that_cannot_be_cast(data_type, value, expected):
    f = ConditionalFiltering(LOG, [cond("equalTo", "c", "Integer", 1), cond("equalTo", "c", data_type, value)])
    with pytest.raises(ValueError) as info:
        f.fit(None)
    assert str(info.value) == (f"ConditionalFiltering: the value {value!r} of the condition on the column 'c' "
                               f"does not read as its dataType {data_type!r} ({expected})")
    # Nothing is kept of a failed fit; a repaired configuration casts afresh.
    assert f.casted_cfg == []
    f.cf_config[1] = cond("equalTo", "c", "Integer", 2)
    assert [c["value"] for c in f.fit(None).casted_cfg] == [1, 2]


def test_a_pasted_value_is_quoted_cut_short():
    f = ConditionalFiltering(LOG, [cond("greaterThan", "age", "Integer", "9" * 100 + "a" * 4900)])
    with pytest.raises(ValueError) as info:
        f.fit(None)
    assert str(info.value) == ("ConditionalFiltering: the value '" + "9" * 56 + "... of the condition on the column "
                               "'age' does not read as its dataType 'Integer' (a number (cut to its whole part))")


def test_cast_conditions_and_their_life():
    config = [dict(cond("equalClass", "c", "Categorical", 5), extra=1), cond("removeClass", "c", "Decimal", "2")]
    f = ConditionalFiltering(LOG, config)
    assert f.cf_config is config and f.casted_cfg == []
    assert set(f.get_params()) == {"logger", "cf_config"}
    f.fit(None)
    assert f.casted_cfg == [cond("equalClass", "c", "Categorical", ["5"]), cond("removeClass", "c", "Decimal", [2.0])]
    assert [list(c) for c in f.casted_cfg] == [["method", "featureName", "dataType", "value"]] * 2
    assert config[0]["value"] == 5
    # Casts happen once: a new configuration does not change them.
    f.cf_config = [cond("equalTo", "c", "Integer", 9)]
    assert f.fit(None).casted_cfg[0]["method"] == "equalClass"
    with pytest.raises(KeyError, match="dataType"):
        ConditionalFiltering(LOG, [{"method": "equalTo", "featureName": "c", "value": 1}]).fit(None)

    stored = pickle.loads(pickle.dumps(f))
    X = pd.DataFrame({"c": ["5", "2", 5, None]})
    assert stored.transform(X).index.tolist() == [0]


def test_not_fitted():
    text = ("This ConditionalFiltering instance is not fitted yet. \n        "
            "Call 'fit' with appropriate arguments before using this estimator.")
    X = pd.DataFrame({"c": [1]})
    with pytest.raises(NotFittedError) as caught:
        ConditionalFiltering(LOG, [cond("equalTo", "c", "Integer", 1)]).transform(X)
    assert str(caught.value) == text
    empty = ConditionalFiltering(LOG, [])
    assert empty.fit(X) is empty
    with pytest.raises(NotFittedError):
        empty.transform(X)


def test_which_frame_is_changed():
    X = pd.DataFrame({"v": [5, 7, 5, 9]}, index=[0, 0, 1, 2])
    # A removal that comes first works on the caller's frame; a shared label goes too.
    out = run(X, cond("removeNumber", "v", "Integer", 5), cond("unknownWord", "v", "Integer", 0))
    assert out is X and X.index.tolist() == [2]

    X = pd.DataFrame({"v": [5, 7, 5, 9], "t": ["a bb ccc", "x", "yy zz", "q"]})
    out = run(X, cond("greaterThan", "v", "Integer", 4), cond("removeNumber", "v", "Integer", 7),
              cond("removeText", "t", "Integer", 1))
    assert out is not X
    assert out.index.tolist() == [0, 2, 3] and out["t"].tolist() == ["bb ccc", "yy zz", ""]
    pd.testing.assert_frame_equal(X, pd.DataFrame({"v": [5, 7, 5, 9], "t": ["a bb ccc", "x", "yy zz", "q"]}))

    # Nothing passes: the later conditions see an empty frame with every column.
    out = run(X.copy(), cond("equalTo", "v", "Integer", 100), cond("removeText", "t", "Integer", 1),
              cond("lessThan", "v", "Integer", 100))
    assert out.empty and list(out.columns) == ["v", "t"]


def test_missing_cells():
    X = pd.DataFrame({"v": [1.0, np.nan, 3.0], "c": ["a", None, "b"]})
    for word in ["equalTo", "greaterThan", "lessThan", "greaterThanEqual", "lessThanEqual"]:
        assert 1 not in run(X, cond(word, "v", "Decimal", 2)).index
    assert run(X, cond("equalClass", "c", "Text", "a")).index.tolist() == [0]
    assert run(X, cond("removeClass", "c", "Text", "a")).index.tolist() == [1, 2]
    assert run(X.copy(), cond("removeNumber", "v", "Decimal", 1)).index.tolist() == [1, 2]


def test_value_kinds_across_columns():
    X = pd.DataFrame({"v": [5, 7], "t": ["5", "x"]})
    # An "Integer" 7.9 filters against 7; a "Categorical" 5 is the text "5".
    assert run(X, cond("equalTo", "v", "Integer", 7.9)).index.tolist() == [1]
    assert run(X, cond("equalTo", "v", "Categorical", 5)).empty
    assert run(X, cond("equalTo", "t", "Categorical", 5)).index.tolist() == [0]
    with pytest.raises(TypeError, match="Invalid comparison"):
        run(X, cond("greaterThan", "v", "Text", "5"))
    with pytest.raises(KeyError):
        run(X, cond("equalTo", "missing", "Integer", 1))
    assert run(X, cond("EqualTo", "v", "Integer", 1)) is X


@pytest.mark.parametrize("word", ["equalTo", "removeNumber", "equalClass", "removeText"])
def test_a_name_that_several_columns_carry_is_refused(word):
    # Comparing such a name would blank cells (or every row would go) instead of selecting rows.
    X = pd.DataFrame([[5, "a b", 7], [6, "ccc", 5]], columns=["v", "t", "v"])
    with pytest.raises(ValueError, match="'v' is not unique"):
        run(X, cond("greaterThan", "t", "Text", "a"), cond(word, "v", "Integer", 5))
    assert run(X, cond("otherWord", "v", "Integer", 5)) is X


@pytest.mark.parametrize(
    "text", ["a bb ccc dddd", "a bb", "  ccc\t\t dddd \n", "", "ééé xx", "abc\u2003defg\x1fhij\u00a0kl",
             "zero\u200bwidth joins", "tab\tand\nlines\r\n"]
)
def test_remove_text_keeps_long_words_as_python_splits(text):
    X = pd.DataFrame({"t": [text]})
    out = run(X, cond("removeText", "t", "Integer", 2))
    assert out is X
    assert X["t"].tolist() == [" ".join(w for w in text.split() if len(w) > 2)]


def test_remove_text_needs_texts_and_a_length():
    X = pd.DataFrame({"t": ["long words", None]})
    with pytest.raises(TypeError, match="needs texts"):
        run(X, cond("removeText", "t", "Integer", 2))
    assert X["t"].tolist() == ["long words", None]
    with pytest.raises(TypeError, match="needs a number"):
        run(pd.DataFrame({"t": ["abc"]}), cond("removeText", "t", "Text", 2))
    out = run(pd.DataFrame({"t": ["ab abc abcd"]}), cond("removeText", "t", "Decimal", "2.5"))
    assert out["t"].tolist() == ["abc abcd"]
    out = run(pd.DataFrame({"t": pd.Categorical(["ab abc", "abcd x"])}), cond("removeText", "t", "Integer", 2))
    assert out["t"].tolist() == ["abc", "abcd"]
