"""The rows, targets and predictions of one data tab, and date columns re-formatted by the
exploration summary's date formats."""
import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression

from modules.readwritedata.artifact_io import write_object

from .conftest import LOG


def prediction():
    import modules.predict.infer_engine as module

    return module.PerformPrediction(LOG, "regression", None, "target")


@pytest.fixture(scope="module")
def tabs(tmp_path_factory):
    """A record of prepared rows (columns b, a as stored) and a model fitted on a, b."""
    x_train = pd.DataFrame({"b": [1.0, 2.0, 3.0], "a": [0.5, 0.0, 1.0]}, index=[0, 1, 4])
    y_train = pd.Series([1.5, 2.0, 4.0], index=x_train.index)
    x_rest = pd.DataFrame({"b": [4.0, 5.0, 6.0], "a": [2.0, 1.0, 0.0]}, index=[2, 5, 3])
    y_rest = pd.Series([6.0, 6.0, 6.0], index=x_rest.index)
    model = LinearRegression().fit(x_train[["a", "b"]].values, y_train)
    path = str(tmp_path_factory.mktemp("tabs") / "model.pkl")
    write_object(model, path)
    record = {"x_train": x_train, "y_train": y_train, "x_rest": x_rest, "y_rest": y_rest}
    return record, path, model


@pytest.mark.parametrize(
    "tab, index_dict, labels",
    [
        ("development", {"dev": [5, 2]}, [5, 2]),
        ("dev", {"dev": [5, 2]}, [5, 2]),
        ("holdout", {"holdout": [3]}, [3]),
        ("holdout", None, "train"),
        ("train", {"train": [99]}, "train"),
    ],
)
def test_rows_of_a_tab_with_their_predictions(tabs, tab, index_dict, labels):
    record, path, model = tabs
    rows, targets, result = prediction().get_tab_wise_utilities(record, index_dict, tab, path)
    if labels == "train":
        expected_rows, expected_targets = record["x_train"], record["y_train"]
    else:
        expected_rows, expected_targets = record["x_rest"].loc[labels], record["y_rest"].loc[labels]
    pd.testing.assert_frame_equal(rows, expected_rows)
    pd.testing.assert_series_equal(targets, expected_targets)
    assert list(rows.columns) == ["b", "a"]  # stored order kept, predicted in name order
    expected = np.round(model.predict(expected_rows[["a", "b"]].values), 4)
    np.testing.assert_array_equal(result["predictions"].predicted_value.values, expected)
    # Only the train tab with an index map hands back the record's own objects.
    assert (rows is record["x_train"]) == (tab == "train" and index_dict is not None)


def test_tab_failures(tabs, tmp_path):
    record, path, _ = tabs
    with pytest.raises(KeyError):
        prediction().get_tab_wise_utilities(record, {"dev": [5]}, "Development", path)
    for kwargs in ({"tab_name": 1, "model_path": path}, {"tab_name": "dev", "model_path": 2.0}):
        with pytest.raises(TypeError, match='"%s"' % ("tab_name" if kwargs["tab_name"] == 1 else "model_path")):
            prediction().get_tab_wise_utilities(record, {"dev": [5]}, **kwargs)
    rows, targets, result = prediction().get_tab_wise_utilities(record, {"dev": [5]}, "dev", str(tmp_path / "no.pkl"))
    assert result is None and list(rows.index) == [5] and list(targets.index) == [5]


# --------------------------------------------------------------------------------------
# Date formats

def entry(name, fmt, word="Datetime"):
    e = {"colName": name, "dataType": word}
    if fmt is not None:
        e["dateFormat"] = fmt
    return e


DAYS = ["2021-03-04 10:30", "2021-12-11 00:00", None]


@pytest.mark.parametrize(
    "fmt, source, expected",
    [
        ("%d/%m/%Y", "keyboard", [pd.Timestamp("2021-03-04"), pd.Timestamp("2021-12-11"), pd.NaT]),
        ("%d/%m/%Y", "KeyBoard", [pd.Timestamp("2021-03-04"), pd.Timestamp("2021-12-11"), pd.NaT]),
        ("%d/%m/%Y", None, [pd.Timestamp("2021-03-04"), pd.Timestamp("2021-12-11"), pd.NaT]),
        ("%Y-%m", "keyboard", [pd.Timestamp("2021-03-01"), pd.Timestamp("2021-12-01"), pd.NaT]),
        ("%d/%m/%Y", "file", ["04/03/2021", "11/12/2021", np.nan]),
    ],
)
def test_date_columns_take_their_format(fmt, source, expected):
    frame = pd.DataFrame({"day": DAYS, "other": [1, 2, 3]})
    cls = type(prediction())
    got = cls.handle_date_format(frame, [entry("day", fmt)], source=source)
    assert got is frame and list(frame.columns) == ["day", "other"]
    assert [x if not pd.isna(x) else "missing" for x in frame.day] == [
        x if not pd.isna(x) else "missing" for x in expected]


@pytest.mark.parametrize(
    "summary, independent",
    [
        ([entry("day", None)], None),
        ([entry("day", "")], None),
        ([entry("day", "%Y", word="datetime")], None),
        ([entry("absent", "%Y")], None),
        ([entry("day", "%Y")], ["other"]),
    ],
)
def test_columns_left_untouched(summary, independent):
    frame = pd.DataFrame({"day": DAYS, "other": [1, 2, 3]})
    kept = frame.copy()
    prediction().handle_date_format(frame, summary, independent_variables=independent)
    pd.testing.assert_frame_equal(frame, kept)


def test_every_summary_date_column_is_handled_with_an_empty_list_and_failures_keep_earlier_columns():
    frame = pd.DataFrame({"one": ["2020-01-05"], "two": ["not a date"]})
    with pytest.raises((ValueError, pd.errors.ParserError)):
        prediction().handle_date_format(frame, [entry("one", "%Y"), entry("two", "%Y")], independent_variables=[])
    assert frame.one.iloc[0] == pd.Timestamp("2020-01-01") and frame.two.iloc[0] == "not a date"
