import datetime as dt
import decimal
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError

from ov_core.tabular_data.transformers.build_schema import DataFrameSchema

WORDS = {"Integer", "Decimal", "Categorical", "Boolean", "Text", "Datetime"}


def sentences(n):
    return [f"word{i} appears in sentence number {i}" for i in range(n)]


@pytest.mark.parametrize(
    "values, expected",
    [
        # numbers by dtype
        (pd.Series([1, 2, 3]), "Integer"),
        (pd.Series([1, 2, None], dtype="Int64"), "Integer"),
        (pd.Series([1.0, np.nan, 3.0]), "Integer"),  # whole numbers stored as floats
        (pd.Series([1.5, 2.0, np.nan]), "Decimal"),
        (pd.Series([1.0, np.inf]), "Decimal"),
        (pd.Series([1.0, 1e20]), "Decimal"),  # beyond int64: no whole-number cast
        (pd.Series([np.nan, np.nan]), "Decimal"),
        (pd.Series([True, False]), "Boolean"),
        (pd.Series(pd.to_datetime(["2020-01-01", None])), "Datetime"),
        (pd.Series(["a", "b"], dtype="category"), "Categorical"),
        # values in text
        (pd.Series(["true", "FALSE", " True ", None]), "Boolean"),
        (pd.Series([True, False, None], dtype=object), "Boolean"),
        (pd.Series(["1", "-2", "+3", "", None]), "Integer"),
        (pd.Series(["1", "2.5", "1e3"]), "Decimal"),
        (pd.Series([decimal.Decimal("1.25"), decimal.Decimal("2")]), "Decimal"),
        (pd.Series(["007", "010", "123"]), "Categorical"),  # leading zeros: codes
        (pd.Series(["2021-03-04", "2021/3/5 10:30", "2021-03-06T10:30:15.5Z", None]), "Datetime"),
        (pd.Series(["04/03/2021", "31/12/2020 23:59:59"]), "Datetime"),
        (pd.Series([dt.datetime(2020, 1, 2), dt.datetime(2021, 5, 6)], dtype=object), "Datetime"),
        (pd.Series(["2021-13-04", "2021-01-01"]), "Categorical"),  # month 13: not a date
        (pd.Series(["2021-02-29", "2021-01-01"]), "Categorical"),  # no such day
        (pd.Series(["31/04/2021", "01/01/2021"]), "Categorical"),
        (pd.Series(["2021-03-04 10:00:60", "2021-01-01"]), "Categorical"),  # no leap second
        (pd.Series(["29/02/2020", "2020-02-28"]), "Datetime"),
        (pd.Series(["9999-12-31", "2021-01-01"]), "Categorical"),  # beyond datetime64[ns]
        (pd.Series(["123456789012345678", "2"]), "Integer"),  # exact in int64
        (pd.Series(["123456789012345678901", "2"]), "Categorical"),  # beyond int64: an identifier
        (pd.Series([1, "a", 2.5]), "Categorical"),  # mixed types
        (pd.Series(["x", "y", "x", None, ""]), "Categorical"),
        (pd.Series([None, None], dtype=object), "Categorical"),
        (pd.Series([f"id{i}" for i in range(200)]), "Text"),  # high cardinality
        (pd.Series([f"id{i % 40}" for i in range(200)]), "Categorical"),
        (pd.Series(sentences(3)), "Text"),  # free text
    ],
)
def test_type_words(values, expected):
    schema = DataFrameSchema.get_output_schema(pd.DataFrame({"c": values}))
    assert schema["dataType"].tolist() == [expected]


def test_inference_matches_pandas_reading_of_the_rule():
    # A column of random numbers, words and dates, checked against the same rule written
    # with pandas: numbers when pd.to_numeric reads all, whole when all are integral...
    rng = np.random.default_rng(7)
    pools = {
        "ints": [str(v) for v in rng.integers(-1000, 1000, 300)],
        "floats": [f"{v:.3f}" for v in rng.normal(size=300)],
        "words": [f"w{v}" for v in rng.integers(0, 20, 300)],
    }
    for mix in [("ints",), ("ints", "floats"), ("floats",), ("ints", "words")]:
        values = pd.Series(np.concatenate([pools[m] for m in mix]))
        numbers = pd.to_numeric(values, errors="coerce")
        if numbers.notna().all():
            expected = "Integer" if (numbers % 1 == 0).all() else "Decimal"
        else:
            expected = "Categorical" if values.nunique() <= 50 or values.nunique() * 2 <= len(values) else "Text"
        assert DataFrameSchema.get_output_schema(values.to_frame("c"))["dataType"].tolist() == [expected], mix


@pytest.fixture
def mixed_frame():
    return pd.DataFrame(
        {
            "count": [1, 2, 3, 4],
            "price": [1.5, np.nan, 2.0, 4.0],
            "whole": [1.0, np.nan, 3.0, 5.0],
            "flag": ["true", "false", None, "TRUE"],
            "when": ["2020-01-01", "2020-02-01", None, "2020-03-01 12:00"],
            "city": ["Oslo", "Rome", None, "Oslo"],
            " padded ": ["1", "2", "3", "4"],
        },
        index=[10, 10, 11, 12],  # repeated labels must survive formatting
    )


def test_long_whole_numbers_are_kept_exactly():
    frame = pd.DataFrame({"id": ["9007199254740993", "1"]})  # 2**53 + 1
    schema, formatted = DataFrameSchema(None).get_formatted_data_and_schema(frame)
    assert schema["dataType"].tolist() == ["Integer"]
    assert formatted["id"].tolist() == [9007199254740993, 1]


def test_formatted_data_and_schema(mixed_frame):
    original = mixed_frame.copy()
    builder = DataFrameSchema(None)
    schema, formatted = builder.get_formatted_data_and_schema(mixed_frame)
    assert list(schema.columns) == ["colName", "dataType", "memType", "mean", "median"]
    assert schema["colName"].tolist() == list(mixed_frame.columns)
    assert schema["dataType"].tolist() == [
        "Integer", "Decimal", "Integer", "Boolean", "Datetime", "Categorical", "Integer"]
    assert schema["memType"].tolist() == [str(t) for t in formatted.dtypes]
    numeric = schema.set_index("colName").loc[["count", "price", "whole", " padded "]]
    pandas_view = formatted[["count", "price", "whole", " padded "]]
    np.testing.assert_allclose(numeric["mean"], pandas_view.mean().values)
    np.testing.assert_allclose(numeric["median"], pandas_view.median().values)
    assert schema.set_index("colName").loc[["flag", "city"], "mean"].isna().all()

    assert formatted.index.tolist() == [10, 10, 11, 12]
    assert formatted["count"].dtype == "int64"
    assert formatted["whole"].dtype == "float64"  # missing values: stays floating point
    assert formatted[" padded "].tolist() == [1, 2, 3, 4]
    assert formatted["flag"].tolist()[:2] == [True, False] and pd.isna(formatted["flag"].iloc[2])
    assert formatted["when"].dtype == "datetime64[ns]" and pd.isna(formatted["when"].iloc[2])
    assert formatted["city"].tolist()[:2] == ["Oslo", "Rome"]
    pd.testing.assert_frame_equal(mixed_frame, original)  # the caller's frame is untouched
    assert builder.column_map == {c: c for c in mixed_frame.columns}


def test_format_data_by_schema(mixed_frame):
    schema = pd.DataFrame(
        {
            "colName": ["city", " padded ", "price"],
            "dataType": ["Categorical", "Decimal", "Integer"],
            "memType": ["Categorical", "float32", "Integer"],
        }
    )
    data, out_schema = DataFrameSchema(None).format_data_by_schema(mixed_frame, schema)
    assert list(data.columns) == ["city", " padded ", "price"]
    assert data[" padded "].dtype == "float32"  # memType naming a dtype is applied
    assert data["price"].dtype == "float64"  # whole numbers with a missing value
    assert data["price"].tolist()[2:] == [2.0, 4.0]
    assert out_schema["originalColName"].tolist() == schema["colName"].tolist()
    assert out_schema[["colName", "dataType"]].equals(schema[["colName", "dataType"]])
    with pytest.raises(KeyError):
        DataFrameSchema(None).format_data_by_schema(mixed_frame, schema.assign(colName="absent"))


@pytest.mark.parametrize(
    "change, agree",
    [
        (lambda s: s, True),
        (lambda s: s.iloc[::-1], False),  # order
        (lambda s: s.iloc[:-1], False),  # a column less
        (lambda s: s.assign(dataType=["Integer", "Text"]), False),  # a type word
        (lambda s: s.assign(dataType=["Categorical", "Decimal"]), False),
        (lambda s: s.assign(dataType=["Decimal", "Integer"]), True),  # whole or not: one kind
        (lambda s: s.assign(colName=["a", "B"]), False),  # a name, case-sensitive
        (lambda s: s.assign(memType="x", mean=1.0), True),  # further columns do not count
        (lambda s: s.to_dict("records"), True),  # rows given as maps
    ],
)
def test_is_schema_valid(change, agree):
    expected = DataFrameSchema.get_output_schema(pd.DataFrame({"a": [1, 2], "b": [1.5, 2.5]}))
    assert DataFrameSchema.is_schema_valid(expected, change(expected.copy())) is agree


def test_empty_schemas_agree():
    assert DataFrameSchema.is_schema_valid([], DataFrameSchema.get_output_schema(pd.DataFrame()))


def test_a_few_rows_agree_with_the_schema_of_many():
    # What a step records at training and what it sees for a single row to predict.
    frame = pd.DataFrame({"price": [1.5, 2.0, 3.25] * 30, "name": [f"customer {i}" for i in range(90)],
                          "city": ["Oslo", "Rome", "Lima"] * 30, "n": [1, 2, 3] * 30})
    recorded = DataFrameSchema.get_output_schema(frame)
    assert recorded["dataType"].tolist() == ["Decimal", "Text", "Categorical", "Integer"]
    for rows in ([1], [0, 2], list(range(10))):
        assert DataFrameSchema.is_schema_valid(recorded, DataFrameSchema.get_output_schema(frame.iloc[rows]))
    changed = frame.iloc[[1]].assign(n="many")  # numbers became text
    assert not DataFrameSchema.is_schema_valid(recorded, DataFrameSchema.get_output_schema(changed))


def test_normalize_column_names_keeps_the_trained_names():
    # Incoming labels must come out as the names the task was trained under, which are
    # the labels of the frames training read, blanks and all.
    labels = pd.Index(["  Age", "Name ", "x y", 3])
    assert DataFrameSchema.normalize_column_names(labels) == ["  Age", "Name ", "x y", 3]
    frame = pd.DataFrame({" Age": [1, 2], "Name ": ["a", "b"]})
    builder = DataFrameSchema(None)
    schema, formatted = builder.get_formatted_data_and_schema(frame)
    normalized = DataFrameSchema.normalize_column_names(frame.columns)
    assert normalized == schema["colName"].tolist() == list(formatted.columns)
    assert list(builder.column_map.values()) == normalized


@pytest.mark.parametrize(
    "values, pattern",
    [
        # 31/12 can only be day first, so every value of the column is read day first
        (["31/12/2020", "04/03/2021", None, "13/01/2021 10:30", " "], "%d/%m/%Y"),
        (["12/31/2020", "04/03/2021", None, "01/13/2021 10:30", ""], "%m/%d/%Y"),
        (["04.03.2021", "05.03.2021"], "%m.%d.%Y"),  # either way: month first
    ],
)
def test_dates_in_text_are_read_in_one_order(values, pattern):
    frame = pd.DataFrame({"d": values})
    schema, formatted = DataFrameSchema(None).get_formatted_data_and_schema(frame)
    assert schema["dataType"].tolist() == ["Datetime"]
    text = frame["d"].str.strip().replace("", None)
    expected = pd.to_datetime(text.str.slice(0, 10), format=pattern) + pd.to_timedelta(
        text.str.slice(11).replace("", None).fillna("00:00") + ":00")
    pd.testing.assert_series_equal(formatted["d"], expected, check_names=False)


def test_dates_with_times_and_zones_match_pandas():
    naive = pd.Series(["2021-03-04T10:30:15.5", "2021/3/5 9:05", "2021.03.06", None, "2021-03-07 10:30:15,25"])
    zoned = pd.Series(["2021-03-04 10:00 +01:00", "2021-03-05T11:00:00+01:00"])
    data, _ = DataFrameSchema(None).format_data_by_schema(
        pd.DataFrame({"naive": naive, "zoned": zoned.reindex(naive.index)}),
        pd.DataFrame({"colName": ["naive", "zoned"], "dataType": ["Datetime", "Datetime"]}))
    expected = pd.to_datetime(naive.str.replace(",", ".", regex=False))
    pd.testing.assert_series_equal(data["naive"], expected, check_names=False)
    assert data["zoned"].iloc[:2].tolist() == pd.to_datetime(zoned).tolist()


def test_step_fit_transform_and_pickle(mixed_frame):
    step = DataFrameSchema(None)
    with pytest.raises(NotFittedError):
        step.transform(mixed_frame)
    out = step.fit_transform(mixed_frame)
    assert step.input_schema["colName"].tolist() == list(mixed_frame.columns)
    assert DataFrameSchema.is_schema_valid(step.input_schema, step.output_schema)
    back = pickle.loads(pickle.dumps(step))
    assert type(back) is DataFrameSchema and back.get_params() == {"logger": None}
    pd.testing.assert_frame_equal(back.transform(mixed_frame), out)
    pd.testing.assert_frame_equal(back.input_schema, step.input_schema)


def test_large_column_types():
    n = 1_000_000
    rng = np.random.default_rng(1)
    frame = pd.DataFrame(
        {
            "codes": rng.choice(["a", "b", "c"], n),
            "ids": pd.Series(rng.integers(0, 10**9, n)).astype(str),
            "labels": pd.Series(np.arange(n)).map("L{}".format),
        }
    )
    assert DataFrameSchema.get_output_schema(frame)["dataType"].tolist() == ["Categorical", "Integer", "Text"]


def test_dates_with_several_offsets_become_one_utc_column():
    # Local times exported across a daylight-saving change carry two offsets.
    from orvalis.calendar_parts import DateTransformer
    from orvalis.time_order import compute_index
    from ov_core.tabular_data.transformers.type_transformer import TypeTransformer

    values = ["2021-03-27T09:00:00+01:00", "2021-03-29T09:00:00+02:00", None, "2021-03-30 10:30+02:00"]
    expected = pd.Series(pd.to_datetime(["2021-03-27 08:00", "2021-03-29 07:00", None, "2021-03-30 08:30"]))
    expected = expected.dt.tz_localize("UTC")
    frame = pd.DataFrame({"t": values, "y": [1.0, 2.0, 3.0, 4.0]})
    schema, formatted = DataFrameSchema(None).get_formatted_data_and_schema(frame.copy())
    assert schema.set_index("colName").loc["t", "dataType"] == "Datetime"
    by_schema, _ = DataFrameSchema(None).format_data_by_schema(frame.copy(), schema[["colName", "dataType"]])
    cast = TypeTransformer(None, input_schema=schema[["colName", "dataType"]]).fit(frame).transform(frame.copy())
    for result in (formatted, by_schema, cast):
        pd.testing.assert_series_equal(result["t"], expected, check_names=False)

    parts = DateTransformer(None, {"featureNames": ["t"]}, {"t": ["day", "hour"]}).fit_transform(formatted.copy())
    assert parts["t___day"].tolist()[:2] == [27, 29] and parts["t___hour"].tolist()[:2] == [8, 7]
    indexed = compute_index(formatted.dropna().copy(), "t", "D")
    assert isinstance(indexed.index, pd.DatetimeIndex)
