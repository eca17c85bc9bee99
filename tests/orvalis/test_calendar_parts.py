"""Date-part transformer: parts and their names, dropped date columns, the recorded schema."""
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.pipeline import Pipeline

from orvalis.calendar_parts import DateTransformer
from orvalis.mishaps import InvalidSchema

ALL_PARTS = ["year", "quarter", "month_name", "day", "day_name", "hour", "minute", "second"]
INTEGER_PARTS = ["year", "quarter", "day", "hour", "minute", "second"]
MISMATCH = "The schema for the task is invalid. Arguments: Output schema is invalid for the transformer."


def random_stamps(n, missing=0):
    rng = np.random.default_rng(0)
    # From 1680 to 2260, nanoseconds included, so negative epochs and leap days occur.
    ns = rng.integers(-9_100_000_000_000_000_000, 9_100_000_000_000_000_000, size=n)
    stamps = pd.Series(pd.to_datetime(ns))
    stamps.iloc[rng.choice(n, size=missing, replace=False)] = pd.NaT
    return stamps


COLUMNS = {
    "complete": lambda: random_stamps(5000),
    "with missing": lambda: random_stamps(5000, missing=40),
    "all missing": lambda: pd.Series(pd.to_datetime([None, None])),
    "empty": lambda: pd.Series(pd.to_datetime([])),
    "zone aware": lambda: pd.Series(pd.date_range("2021-03-13 22:30", periods=200, freq="17min", tz="US/Eastern")),
    "before 1970": lambda: pd.Series(pd.to_datetime(["1969-12-31 23:59:59.999999999", "1900-02-28 12:00"])),
}


@pytest.mark.filterwarnings("ignore:In a future version, the Index constructor:FutureWarning")
@pytest.mark.parametrize("kind", COLUMNS)
def test_parts_agree_with_the_date_accessor(kind):
    stamps = COLUMNS[kind]()
    frame = pd.DataFrame({"d": stamps})
    out = DateTransformer(None, {"featureNames": ["d"]}, {"d": ALL_PARTS}).transform(frame.copy())
    assert out.columns.tolist() == [f"d___{part}" for part in ALL_PARTS]
    for part in ALL_PARTS:
        want = getattr(stamps.dt, part)
        want = want() if part.endswith("_name") else pd.to_numeric(want, downcast="integer")
        pd.testing.assert_series_equal(out[f"d___{part}"], want, check_names=False)


def test_integer_parts_of_complete_dates_are_small_integers():
    frame = pd.DataFrame({"d": pd.to_datetime(["2024-02-29 23:59:58", "1999-01-01"])})
    out = DateTransformer(None, {"featureNames": ["d"]}, {"d": ALL_PARTS}).transform(frame)
    assert {part: str(out[f"d___{part}"].dtype) for part in INTEGER_PARTS} == {
        "year": "int16", "quarter": "int8", "day": "int8", "hour": "int8", "minute": "int8", "second": "int8"
    }
    assert out.iloc[0].tolist() == [2024, 1, "February", 29, "Thursday", 23, 59, 58]


@pytest.fixture
def frame():
    return pd.DataFrame(
        {
            "id": [1, 2],
            "d": pd.to_datetime(["2021-06-01 10:20:30", "2021-12-24 00:00:00"]),
            "e": pd.to_datetime(["2020-01-01", "2020-07-15"]),
            "v": [0.5, 1.5],
        }
    )


def test_parts_follow_the_table_order_and_date_columns_go(frame):
    t = DateTransformer(None, {"featureNames": ["e", "d"]}, {"d": ["day_name", "year", "year"], "e": ["hour"]})
    out = t.transform(frame)
    assert out is frame
    # Grouped by date column in `featureNames` order, within a column in the table's order.
    assert out.columns.tolist() == ["id", "v", "e___hour", "d___year", "d___day_name"]
    assert out["d___day_name"].tolist() == ["Tuesday", "Friday"]
    assert t.columns == {"e": {"hour": "e___hour"}, "d": {"year": "d___year", "day_name": "d___day_name"}}
    assert list(t.columns["d"]) == ["year", "day_name"]


def test_construction_cuts_the_part_map_to_the_feature_names(frame):
    date_obj = {"featureNames": ["d", "d"], "other": "kept"}
    given = {"e": ["year"], "d": ["month_name"]}
    t = DateTransformer("log", date_obj, given)
    assert list(vars(t)) == [
        "logger", "date_obj", "input_schema", "output_schema", "input_features", "columns", "date_component"
    ]
    assert t.date_obj is date_obj and t.input_features is date_obj["featureNames"]
    assert t.date_component == {"d": ["month_name"]} and t.date_component["d"] is given["d"]
    assert given == {"e": ["year"], "d": ["month_name"]}
    assert t.get_params()["date_component"] == {"d": ["month_name"]}
    assert (t.input_schema, t.output_schema, t.columns) == ([], [], {})
    out = t.transform(frame)
    assert out.columns.tolist() == ["id", "e", "v", "d___month_name"]  # e is neither split nor dropped


def test_default_map_drops_the_date_columns_without_parts(frame):
    t = DateTransformer(None, {"featureNames": ["d", "e"]})
    out = t.transform(frame)
    assert out.columns.tolist() == ["id", "v"] and t.columns == {}
    assert t.output_schema["colName"].tolist() == ["id", "v"]


def test_unknown_words_and_columns_without_entry(frame):
    t = DateTransformer(None, {"featureNames": ["d", "e"]}, {"d": ["Year", "month", "week"]})
    out = t.transform(frame)
    assert out.columns.tolist() == ["id", "v"]
    assert t.columns == {"d": {}}


def test_existing_part_column_is_overwritten_in_place(frame):
    frame.insert(0, "d___year", ["old", "old"])
    out = DateTransformer(None, {"featureNames": ["d"]}, {"d": ["year", "day"]}).transform(frame)
    assert out.columns.tolist() == ["d___year", "id", "e", "v", "d___day"]
    assert out["d___year"].tolist() == [2021, 2021]


def test_schema_is_recorded_then_checked(frame):
    t = DateTransformer(None, {"featureNames": ["d"]}, {"d": ["year"]})
    assert t.transform(frame.copy()) is not None
    recorded = t.output_schema
    assert recorded["colName"].tolist() == ["id", "e", "v", "d___year"]
    t.transform(frame.copy())  # the same output passes
    other = frame.drop(columns="v")
    with pytest.raises(InvalidSchema) as info:
        t.transform(other)
    assert str(info.value) == MISMATCH
    assert other.columns.tolist() == ["id", "e", "d___year"]  # changed before the check failed
    assert t.output_schema is recorded
    # fit clears the record, so fit_transform records afresh on any shape.
    t.fit_transform(frame.drop(columns=["id", "v"]))
    assert t.output_schema["colName"].tolist() == ["e", "d___year"]


def test_fit_clears_the_schema_and_returns_itself(frame):
    t = DateTransformer(None, {"featureNames": ["d"]}, {"d": ["year"]})
    t.transform(frame.copy())
    assert t.fit(frame) is t and t.output_schema == []


def test_output_without_columns_records_nothing():
    t = DateTransformer(None, {"featureNames": ["d"]})
    only_dates = pd.DataFrame({"d": pd.to_datetime(["2021-01-01"])})
    assert t.transform(only_dates.copy()).shape == (1, 0)
    assert len(t.output_schema) == 0
    t.transform(only_dates.assign(x=1))  # records instead of checking
    assert t.output_schema["colName"].tolist() == ["x"]


def test_instance_stored_without_date_component_rebuilds_it(frame):
    t = DateTransformer(None, {"featureNames": ["d"]}, {"d": ["year", "hour", "quarter"]})
    t.columns = {"d": {"year": "d___year", "hour": "d___hour"}}
    del t.date_component
    restored = pickle.loads(pickle.dumps(t))
    out = restored.transform(frame)
    assert out.columns.tolist() == ["id", "e", "v", "d___year", "d___hour"]
    assert restored.date_component == {"d": ["year", "hour"]}
    del restored.columns, restored.date_component
    with pytest.raises(AttributeError, match="columns"):
        restored.transform(frame)
    assert restored.date_component == {}  # set before the failed read of `columns`


def test_failures_reach_the_caller(frame):
    with pytest.raises(KeyError, match="featureNames"):
        DateTransformer(None, {"features": ["d"]})
    with pytest.raises(KeyError):  # the date column is absent
        DateTransformer(None, {"featureNames": ["x"]}, {"x": ["year"]}).transform(frame.copy())
    with pytest.raises(TypeError, match="DateTransformer: the column 'id' holds no dates"):
        DateTransformer(None, {"featureNames": ["id"]}, {"id": ["year"]}).transform(frame.copy())
    # A feature name missing at the drop: the parts written before stay.
    t = DateTransformer(None, {"featureNames": ["d", "gone"]}, {"d": ["year"]})
    with pytest.raises(KeyError):
        t.transform(frame)
    assert "d___year" in frame.columns and t.columns == {"d": {"year": "d___year"}}
    with pytest.raises(TypeError):
        DateTransformer(None, {"featureNames": []}, {}, "extra")


def test_pickled_inside_a_pipeline(frame):
    pipe = Pipeline([("date_component_generate", DateTransformer(None, {"featureNames": ["d"]}, {"d": ["year"]}))])
    expected = pipe.fit_transform(frame.copy())
    back = pickle.loads(pickle.dumps(pipe))
    step = back.named_steps["date_component_generate"]
    assert type(step) is DateTransformer and vars(step).keys() == vars(pipe.steps[0][1]).keys()
    pd.testing.assert_frame_equal(back.transform(frame.copy()), expected)
    with pytest.raises(InvalidSchema):
        back.transform(frame.drop(columns="v"))


def test_inside_a_group_wise_data_prep_on_a_multi_level_index():
    from orvalis import GroupWiseTransformer
    from orvalis.trend_removal import StationaryTransformation

    index = pd.MultiIndex.from_product(
        [pd.date_range("2021-01-01", periods=3, freq="D"), ["a", "b"]], names=["ts", "store"]
    )
    frame = pd.DataFrame(
        {"promo": pd.to_datetime(["2020-05-01", "2020-06-15"] * 3), "sales": [1.0, 10.0, 2.0, 30.0, 4.0, 60.0]},
        index=index,
    )
    prep = Pipeline(
        [
            ("date_component_generate", DateTransformer(None, {"featureNames": ["promo"]}, {"promo": ["month_name"]})),
            ("trend_removal", StationaryTransformation(
                {"stationaryMethod": "differencing", "period": 1, "scalar": 0, "stationaryColumns": ["sales"]})),
        ]
    )
    step = GroupWiseTransformer(["store"], prep)
    out = step.fit_transform(frame.copy())
    assert out.columns.tolist() == ["sales", "promo___month_name"]
    assert out.xs("a", level="store")["sales"].tolist()[1:] == [1.0, 2.0]
    assert out.xs("b", level="store")["promo___month_name"].tolist() == ["June"] * 3
    for copy in step._transformer_dict.values():
        assert copy.named_steps["date_component_generate"].output_schema["colName"].tolist() == [
            "sales", "promo___month_name"
        ]
    assert prep.named_steps["date_component_generate"].output_schema == []
    back = pickle.loads(pickle.dumps(step))
    pd.testing.assert_frame_equal(back.transform(frame.copy()), out)
