"""Date index: dropped dates, dates only, last duplicate wins, weekly anchor, regular grid."""
import pickle
import pickletools
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import FunctionTransformer

from orvalis import time_order
from orvalis.time_order import compute_index


def frame(stamps, **columns):
    data = {"when": pd.to_datetime(stamps)}
    data.update(columns or {"v": list(range(1, len(stamps) + 1))})
    return pd.DataFrame(data)


def test_missing_dates_leave_the_callers_frame_too():
    df = frame(["2021-01-02", None, "2021-01-01", None])
    out = compute_index(df, "when", "D")
    assert df.index.tolist() == [0, 2]
    assert out.index.tolist() == list(pd.to_datetime(["2021-01-01", "2021-01-02"]))
    assert out.columns.tolist() == ["v"] and out["v"].tolist() == [3.0, 1.0]


@pytest.mark.parametrize("freq", ["D", "W", "MS", "QS", "YS"])
def test_date_words_cut_to_midnight_and_drop_the_index_name(freq):
    out = compute_index(frame(["2021-01-01 09:30", "2021-01-01 17:00"]), "when", freq)
    assert out.index.name is None
    assert out.index.tolist() == [pd.Timestamp("2021-01-01")]
    assert out["v"].tolist() == [2]


def test_same_day_keeps_the_later_row_whatever_the_time():
    df = frame(["2021-05-03 17:00", "2021-05-03 09:00"], v=["evening", "morning"])
    by_day = compute_index(df.copy(), "when", "D")
    assert by_day["v"].tolist() == ["morning"]
    by_hour = compute_index(df.copy(), "when", "H")
    assert by_hour.index.name == "when"
    assert by_hour.index[0] == pd.Timestamp("2021-05-03 09:00") and len(by_hour) == 9
    assert by_hour["v"].iloc[[0, -1]].tolist() == ["morning", "evening"]


def test_identical_timestamps_keep_the_row_further_down():
    df = frame(["2021-05-04 10:00", "2021-05-03 10:00", "2021-05-04 10:00"], v=[1, 2, 3])
    out = compute_index(df, "when", None)
    assert out["v"].tolist() == [2, 3]
    assert out.index.name == "when" and out.index.freqstr == "D"


def test_weekly_grid_is_anchored_on_the_earliest_weekday():
    # 2021-01-07 is a Thursday; the Tuesday row falls off the grid.
    df = frame(["2021-01-21", "2021-01-12", "2021-01-07 18:00"], v=[3.0, 2.0, 1.0])
    out = compute_index(df, "when", "W")
    assert out.index.freqstr == "W-THU"
    assert out.index.tolist() == list(pd.to_datetime(["2021-01-07", "2021-01-14", "2021-01-21"]))
    np.testing.assert_array_equal(out["v"].to_numpy(), [1.0, np.nan, 3.0])


def test_week_word_is_read_in_either_case():
    stamps, values = ["2021-01-21", "2021-01-12", "2021-01-07 18:00"], [3.0, 2.0, 1.0]
    lower = compute_index(frame(stamps, v=values), "when", "w")
    pd.testing.assert_frame_equal(lower, compute_index(frame(stamps, v=values), "when", "W"))
    assert lower.index.freqstr == "W-THU" and lower.index.name is None
    np.testing.assert_array_equal(lower["v"].to_numpy(), [1.0, np.nan, 3.0])


@pytest.mark.parametrize("freq, grid", [
    ("ms", ["2021-01-01 00:00:00.000", "2021-01-01 00:00:00.001", "2021-01-01 00:00:00.002"]),  # milliseconds
    ("MS", ["2021-01-01"]),                                                                     # month starts
])
def test_other_words_keep_their_case(freq, grid):
    out = compute_index(frame(["2021-01-01 00:00:00.000", "2021-01-01 00:00:00.002"]), "when", freq)
    assert out.index.tolist() == list(pd.to_datetime(grid))


def test_month_starts_on_daily_data():
    days = pd.date_range("2021-01-01", "2021-03-31", freq="D")
    df = pd.DataFrame({"when": days, "v": range(len(days))}).drop(index=31)  # no 1 February
    out = compute_index(df, "when", "MS")
    assert out.index.tolist() == list(pd.to_datetime(["2021-01-01", "2021-02-01", "2021-03-01"]))
    np.testing.assert_array_equal(out["v"].to_numpy(), [0.0, np.nan, 59.0])


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda df: compute_index(df, "date", "D"), KeyError),
        (lambda df: compute_index(df, "v", "D"), AttributeError),
        (lambda df: compute_index(df, "when", "fortnight"), ValueError),
        (lambda df: compute_index(df), TypeError),
        (lambda df: compute_index(df, "when", "D", "x"), TypeError),
        (lambda df: compute_index(df, index_col="when"), TypeError),
    ],
)
def test_errors_reach_the_caller(call, error):
    with pytest.raises(error):
        call(frame(["2021-01-01", "2021-01-02"]))


@pytest.mark.parametrize("stamps, freq", [([], "W"), ([None, None], "w")])
def test_weekly_series_without_a_dated_row(stamps, freq):
    df = pd.DataFrame({"when": pd.to_datetime(pd.Series(stamps, dtype=object)), "v": range(len(stamps))})
    with pytest.raises(ValueError, match="No row has a date in the column 'when'"):
        compute_index(df, "when", freq)


def pipeline():
    step = FunctionTransformer(compute_index, kw_args={"index_column": "when", "freq": "D"})
    return Pipeline([("compute_index", step)])


def sample():
    return frame(["2021-01-03 10:00", "2021-01-01 08:00", None, "2021-01-01 09:00"])


def test_function_step_pickles_by_reference(tmp_path):
    stored = pickle.dumps(pipeline().fit(sample()))
    # The function is written as a plain reference: module path and name, then a global.
    ops = [(op.name, arg) for op, arg, _ in pickletools.genops(stored) if op.name != "MEMOIZE"]
    reference = [("SHORT_BINUNICODE", "orvalis.time_order"), ("SHORT_BINUNICODE", "compute_index"),
                 ("STACK_GLOBAL", None)]
    assert any(ops[i : i + 3] == reference for i in range(len(ops)))
    back = pickle.loads(stored)
    step = back.named_steps["compute_index"]
    assert step.func is compute_index is time_order.compute_index
    assert step.get_params()["kw_args"] == {"index_column": "when", "freq": "D"}
    pd.testing.assert_frame_equal(back.transform(sample()), compute_index(sample(), "when", "D"))

    # A fresh interpreter reads the stored pipeline through the object store and runs it.
    path = tmp_path / "task" / "trainPipeFilePath.pkl"
    path.parent.mkdir()
    path.write_bytes(stored)
    script = (
        "import sys, pandas as pd\n"
        "from modules.readwritedata.artifact_io import read_object\n"
        "p = read_object(sys.argv[1])\n"
        "df = pd.DataFrame({'when': pd.to_datetime(['2021-01-02 05:00', '2021-01-01']), 'v': [1, 2]})\n"
        "print(p.transform(df)['v'].tolist(), p.named_steps['compute_index'].func.__module__)\n"
    )
    run = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, check=True, cwd=tmp_path)
    assert run.stdout.split() == ["[2,", "1]", "orvalis.time_order"]
