"""The forecast chart: history rebuilt from stored files, the forecast obtained, and the chart
record returned beside it."""
import pickle
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.pipeline import Pipeline

from modules.readwritedata.artifact_io import read_object as read_back
from modules.readwritedata.artifact_io import write_object
from modules.timeseries import horizon_chart
from modules.timeseries.horizon_cast import GetForecast
from modules.timeseries.horizon_chart import PlotForecast

from .conftest import (fit_prophet, fit_sarimax, raw_co2_weekly, raw_single, raw_stores, single_pipeline,
                       split_of, stores_pipeline, weekly_pipeline)

FAILED = "Could not render the plot."
BEHIND = "Forecast date selection should be ahead from the last date of given dataset"
WINDOW = ("2021-03-01", "2021-03-04")  # starts on the last hold-out date
COMMON_LAYOUT = {"xaxis": {"title": {"text": "Date"}}, "yaxis": {"color": "black"},
                 "paper_bgcolor": "rgba(0,0,0,0)", "plot_bgcolor": "rgba(0,0,0,0)", "showlegend": True}


class StoredTask:
    """The stored files of a task and the request that charts it."""

    def __init__(self, folder, raw, pipeline, **request):
        self.folder = folder
        self.raw = raw
        data = pipeline.transform(raw.copy())
        self.split = split_of(data)
        self.request = {"filename": self.store("data.pkl", raw), "indexPath": self.store("split_dict.pkl", self.split),
                        "trainPipeFilePath": self.store("pipeline.pkl", pipeline), "depVariable": "y",
                        "startDate": WINDOW[0], "endDate": WINDOW[1], "resamplingMethod": "D",
                        "frequency": "D", "foreGround": "blue", **request}
        self.model_scale = data  # what the models are fitted on

    def store(self, name, obj):
        path = str(self.folder / name)
        write_object(obj, path)
        return path


@pytest.fixture(scope="module")
def single(tmp_path_factory):
    raw = raw_single()
    task = StoredTask(tmp_path_factory.mktemp("single"), raw, single_pipeline(raw), algorithm="SARIMAX")
    train = task.model_scale.loc[task.split["train"]]
    task.request["modelPath"] = task.store("sarimax_model.pkl", fit_sarimax(train["y"]))
    return task


def holdout_raw(task):
    """The raw target of the hold-out dates (what the chart must show as actual values)."""
    dates = [label for label in task.split["holdout"]]
    return task.raw.set_index("date").loc[dates, "y"]


def traces(record):
    return record["data"]


def test_series_chart_of_a_sarimax_forecast(single, logger):
    forecast, record = PlotForecast(logger).horizon_chart(dict(single.request))
    window = pd.date_range(*WINDOW, freq="D")
    assert isinstance(forecast, pd.Series) and forecast.name == "forecast"
    assert list(forecast.index) == list(window)
    actual, predicted = traces(record)
    assert [actual["name"], predicted["name"]] == ["y", "forecast"]
    # one row per date of either side: 12 hold-out dates, 3 more forecast dates
    dates = pd.to_datetime(actual["x"])
    assert list(dates) == list(pd.date_range("2021-02-18", "2021-03-04", freq="D")) == list(pd.to_datetime(predicted["x"]))
    # the hold-out target comes back from the logarithm of the data preparation
    shown = dict(zip(dates, actual["y"]))
    assert [shown[d] for d in holdout_raw(single).index] == pytest.approx(list(holdout_raw(single)), abs=0.01)
    assert [shown[d] for d in window[1:]] == ["", "", ""]
    assert [v for v in predicted["y"] if v != ""] == pytest.approx(list(forecast))
    assert all(t["type"] == "scatter" for t in traces(record))
    layout = record["layout"]
    assert {k: layout[k] for k in COMMON_LAYOUT} == COMMON_LAYOUT
    assert layout["title"] == {"text": "Frequency: D (Calendar day)", "x": 0.5}


@pytest.fixture(scope="module")
def weekly(tmp_path_factory):
    """Weekly co2 (Saturdays) indexed with the week word, the last 12 weeks of 2001 held out,
    SARIMAX fitted on the weeks before them; the request asks for weeks of January and
    February 2002."""
    raw = raw_co2_weekly()
    task = StoredTask(tmp_path_factory.mktemp("weekly"), raw, weekly_pipeline(raw), algorithm="SARIMAX",
                      depVariable="co2", startDate="2001-12-30", endDate="2002-02-23", resamplingMethod="W",
                      frequency="W")
    task.model = fit_sarimax(task.model_scale.loc[task.split["train"], "co2"])
    task.request["modelPath"] = task.store("sarimax_weekly.pkl", task.model)
    task.fitted_on_all = task.store("sarimax_all_weeks.pkl", fit_sarimax(task.model_scale["co2"]))
    return task


@pytest.mark.parametrize("method", ["W", "W-SAT"])
def test_weekly_window_on_the_models_saturdays(weekly, logger, method):
    forecast, record = PlotForecast(logger).horizon_chart({**weekly.request, "resamplingMethod": method})
    # the window 2001-12-30 (a Sunday) to 2002-02-23 holds the model's eight Saturdays
    saturdays = pd.date_range("2002-01-05", "2002-02-23", freq="W-SAT")
    own = weekly.model.get_forecast(steps=30).predicted_mean
    assert list(forecast.index) == list(saturdays)
    assert forecast.tolist() == np.round(own.loc[saturdays], 4).tolist()
    assert forecast.notna().all()
    assert [v for v in traces(record)[1]["y"] if v != ""] == forecast.tolist()
    assert record["layout"]["title"]["text"] == "Frequency: W (Weekly)"


@pytest.mark.parametrize("model, window, last", [
    ("train", ("2001-12-30", "2002-01-04"), "2001-10-06"),   # a Sunday to a Friday: no Saturday
    ("all", ("2001-12-29", "2002-01-04"), "2001-12-29"),     # only the last date the model was fitted on
])
def test_window_without_a_forecast_answers_in_words(weekly, logger, log, model, window, last):
    request = {**weekly.request, "startDate": window[0], "endDate": window[1]}
    if model == "all":
        request["modelPath"] = weekly.fitted_on_all
    answer = PlotForecast(logger).horizon_chart(request)
    assert answer == (f"No date of the window from {window[0]} to {window[1]} has a forecast: the model forecasts "
                      f"the dates of its own frequency W-SAT that follow {last}, the last date it was fitted on, "
                      "and none of them lies in the window.")
    assert log()[-1].getMessage() == answer and log()[-1].levelname == "INFO"


@pytest.mark.parametrize("zone", ["Z", "+02:00", "-05:00"])
@pytest.mark.parametrize("task, model", [("weekly", "sarimax"), ("single", "sarimax"), ("single", "prophet")])
def test_window_dates_with_a_time_zone_give_the_plain_window(request, logger, zone, task, model):
    task = request.getfixturevalue(task)
    plain = dict(task.request)
    if model == "prophet":
        plain.update(modelPath=request.getfixturevalue("prophet_path"), algorithm="prophet")
    zoned = {**plain, "startDate": plain["startDate"] + "T00:00:00" + zone,
             "endDate": plain["endDate"] + "T00:00:00" + zone}
    # Prophet draws its uncertainty band from numpy's global generator: both requests get the
    # same draws.
    draws = np.random.get_state()
    expected = PlotForecast(logger).horizon_chart(plain)
    np.random.set_state(draws)
    got = PlotForecast(logger).horizon_chart(zoned)
    assert not isinstance(got, str), got
    if model == "prophet":
        pd.testing.assert_frame_equal(got[0], expected[0])
    else:
        pd.testing.assert_series_equal(got[0], expected[0])
    assert got[1] == expected[1]


@pytest.mark.parametrize("frequency, title", [
    ("W", "Frequency: W (Weekly)"), ("M", "Frequency: M (Month end)"), ("MS", "Frequency: MS (Month start)"),
    ("A", "Frequency: A (Year end)"), ("AS", "Frequency: AS, YS (Year start)"),
    ("YS", "Frequency: AS, YS (Year start)"), ("Q", "Frequency: Q"), ("w", "Frequency: w"),
    ("none", None), ("nonexistent", None), (None, None), ("<absent>", None),
])
def test_frequency_title(single, logger, frequency, title):
    request = dict(single.request)
    if frequency == "<absent>":
        del request["frequency"]
    else:
        request["frequency"] = frequency
    _, record = PlotForecast(logger).horizon_chart(request)
    assert record["layout"].get("title") == (None if title is None else {"text": title, "x": 0.5})


class Recording(GetForecast):
    """The real forecaster, remembering how the chart built and called it."""
    calls = []

    def __init__(self, *args):
        Recording.calls.append(("init", args))
        super().__init__(*args)

    def horizon_cast(self, *args, **kwargs):
        Recording.calls.append(("horizon_cast", args, kwargs))
        return super().horizon_cast(*args, **kwargs)


@pytest.fixture
def recording(monkeypatch):
    Recording.calls = []
    monkeypatch.setattr(horizon_chart, "GetForecast", Recording)
    return Recording.calls


@pytest.mark.parametrize("entries, expected", [
    ("<absent>", []), (None, []), ([], []), ([{"colName": "temp"}], ["temp"]), ([{"colName": "te"}], []),
    ([{"colName": "y"}, {"colName": "temp"}], ["temp", "y"]),  # the hold-out columns' order
])
def test_requested_exogenous_columns_reach_the_forecaster(single, logger, recording, entries, expected):
    request = dict(single.request)
    if entries != "<absent>":
        request["exogVariables"] = entries
    PlotForecast(logger).horizon_chart(request)
    if entries == "<absent>":
        assert "exogVariables" in request and request["exogVariables"] is None
    (_, init), (_, args, kwargs) = recording
    assert init[0] is logger and init[1:2] == (single.request["modelPath"],) and init[4:7] == ("y", "SARIMAX", request["trainPipeFilePath"])
    assert list(init[2].index) == single.split["holdout"] and list(init[3].index) == single.split["train"]
    assert args == (WINDOW[0], WINDOW[1], "D", expected)
    assert kwargs == {"timeseries_ids": None, "selected_timeseries_group": None, "n_steps": 1}


@pytest.mark.parametrize("settings, chosen, group", [
    ({}, "modelPath", None),
    ({"timeseriesIds": "none", "forecastModelPath": "fmp"}, "modelPath", None),
    ({"timeseriesIds": ["store"]}, "modelPath", None),
    ({"timeseriesIds": ["store"], "forecastModelPath": None}, "modelPath", None),
    ({"timeseriesIds": ["store"], "forecastModelPath": "fmp", "selectedTimeseriesGroup": []}, "fmp", None),
    ({"timeseriesIds": ["store"], "forecastModelPath": "fmp", "selectedTimeseriesGroup": "a"}, "fmp", "a"),
    ({"timeseriesIds": ["store"], "forecastModelPath": "fmp", "selectedTimeseriesGroup": ["a"]}, "fmp", "a"),
    ({"timeseriesIds": ["store", "region"], "forecastModelPath": "fmp", "selectedTimeseriesGroup": ["a", "north"],
      "nSteps": 4}, "fmp", ("a", "north")),
])
def test_model_path_and_series_settings(single, logger, recording, settings, chosen, group):
    request = {**single.request, **settings}
    PlotForecast(logger).horizon_chart(request)
    (_, init), (_, _, kwargs) = recording
    assert init[1] == (request["modelPath"] if chosen == "modelPath" else "fmp")
    assert kwargs == {"timeseries_ids": settings.get("timeseriesIds"), "selected_timeseries_group": group,
                      "n_steps": settings.get("nSteps", 1)}


class ThreeValues:
    """A model as the GPU forecaster unpickles it."""

    def forecast(self, steps):
        return np.arange(steps, dtype=float)


def test_gpu_route(single, logger, log, tmp_path, monkeypatch):
    path = str(tmp_path / "gpu_model.pickle")
    with open(path, "wb") as f:
        pickle.dump(ThreeValues(), f)
    request = {**single.request, "modelPath": path, "startDate": "2021-03-02", "endDate": "2021-03-04",
               "resamplingMethod": "not read on this route"}
    forecast, record = PlotForecast(logger).horizon_chart(dict(request))
    assert list(forecast) == [0.0, 1.0, 2.0] and forecast.name == "forecast"
    assert list(pd.to_datetime(forecast.index)) == list(pd.date_range("2021-03-02", "2021-03-04"))
    assert [t["name"] for t in traces(record)] == ["y", "forecast"]
    # the GPU forecaster's message comes back as it is
    assert PlotForecast(logger).horizon_chart({**request, "modelPath": str(tmp_path / "missing.pickle")}) \
        .startswith("GPU forecast failed: ")
    # without the GPU forecaster: the render failure, nothing logged
    for name in ("modules.predict.rapids_infer_engine", "app.modules.predict.rapids_infer_engine"):
        monkeypatch.setitem(sys.modules, name, None)
    before = len(log())
    assert PlotForecast(logger).horizon_chart(dict(request)) == FAILED
    assert len(log()) == before


@pytest.fixture(scope="module")
def prophet_path(single):
    train = single.model_scale.loc[single.split["train"]]
    return single.store("prophet_model.pkl", fit_prophet(pd.DataFrame({"ds": train.index, "y": train["y"].to_numpy()})))


@pytest.mark.parametrize("algorithm", ["Prophet", "prophet", "PrOphet_sarimax"])
def test_prophet_band_chart(single, prophet_path, logger, algorithm):
    request = {**single.request, "modelPath": prophet_path, "algorithm": algorithm, "foreGround": "#123456"}
    forecast, record = PlotForecast(logger).horizon_chart(request)
    assert {"ds", "yhat", "yhat_lower", "yhat_upper", "trend"} <= set(forecast.columns)  # every column kept
    actual, lower, predicted, upper = traces(record)
    assert [t["name"] for t in traces(record)] == ["y", "lower y", "forecast", "upper y"]
    assert actual["mode"] == "markers" and actual["marker"] == {"color": "orange", "line": {"width": 1}}
    assert list(pd.to_datetime(actual["x"])) == list(holdout_raw(single).index)
    assert actual["y"] == pytest.approx(list(holdout_raw(single)), abs=0.01)
    for bound, column in ((lower, "yhat_lower"), (upper, "yhat_upper")):
        assert bound["mode"] == "lines" and bound["fill"] == "tonexty"
        assert bound["marker"] == {"color": "#123456"} and bound["line"] == {"color": "#123456"}
        assert bound["fillcolor"] == "rgba(68, 68, 68, 0.3)"
        assert bound["y"] == pytest.approx(list(forecast[column]))
    # the band comes back from the logarithm with the forecast and surrounds it
    assert all(lo <= y <= up for lo, y, up in zip(lower["y"], predicted["y"], upper["y"]))
    assert min(lower["y"]) > min(holdout_raw(single)) / 2 and max(upper["y"]) < 2 * max(holdout_raw(single))
    assert predicted["mode"] == "lines" and predicted["marker"] == {"color": "green", "line": {"width": 3}}
    assert "fill" not in predicted and "line" not in predicted
    assert list(pd.to_datetime(predicted["x"])) == list(forecast["ds"])
    assert predicted["y"] == pytest.approx(list(forecast["yhat"]))
    assert {k: record["layout"][k] for k in COMMON_LAYOUT} == COMMON_LAYOUT


@pytest.mark.parametrize("ids", [{"timeseriesIds": "none"}, {"timeseriesIds": []}, {"timeseriesIds": None}, {}])
def test_single_series_darts_chart_draws_the_holdout_rows(single, logger, ids):
    from darts import TimeSeries
    from darts.models import LinearRegressionModel

    train = single.model_scale.loc[single.split["train"]]
    model = LinearRegressionModel(lags=2).fit(TimeSeries.from_series(train["y"]))
    request = {**single.request, "modelPath": single.store("darts_model.pkl", model), "algorithm": "Random Forest",
               "nSteps": 3, **ids}
    forecast, record = PlotForecast(logger).horizon_chart(request)
    actual, predicted = traces(record)
    assert actual["mode"] == predicted["mode"] == "lines"
    assert actual["marker"] == {"color": "orange", "line": {"width": 1}}
    assert predicted["marker"] == {"color": "green", "line": {"width": 3}}
    assert all(k not in t for t in (actual, predicted) for k in ("fill", "line", "fillcolor"))
    assert list(pd.to_datetime(actual["x"])) == list(holdout_raw(single).index)
    assert actual["y"] == pytest.approx(list(holdout_raw(single)), abs=0.01)
    assert list(pd.to_datetime(predicted["x"])) == list(pd.date_range("2021-02-18", periods=3))
    assert predicted["y"] == pytest.approx(list(forecast["y"]))


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    from darts import TimeSeries
    from darts.models import LinearRegressionModel

    raw = raw_stores()
    task = StoredTask(tmp_path_factory.mktemp("stores"), raw, stores_pipeline(raw, ["store"]),
                      algorithm="Linear Regression Ts", timeseriesIds=["store"], nSteps=2, modelPath="unused.pkl")
    train = task.model_scale.loc[task.split["train"]]
    series = [TimeSeries.from_series(part.droplevel(1)["y"]) for _, part in train.groupby(level=1)]
    task.model = LinearRegressionModel(lags=2).fit(series)
    task.request["forecastModelPath"] = task.store("stores_model.pkl", task.model)
    return task


@pytest.mark.parametrize("group, store", [(["b"], "b"), ("a", "a")])
def test_darts_chart_of_the_selected_series(stores, logger, group, store):
    request = {**stores.request, "selectedTimeseriesGroup": group}
    forecast, record = PlotForecast(logger).horizon_chart(request)
    actual, predicted = traces(record)
    rows = stores.raw[(stores.raw["store"] == store) & (stores.raw["date"] >= "2021-02-18")]
    assert list(pd.to_datetime(actual["x"])) == list(rows["date"])
    assert actual["y"] == pytest.approx(list(rows["y"]), abs=0.01)
    assert list(pd.to_datetime(predicted["x"])) == list(pd.date_range("2021-03-02", periods=2))
    assert predicted["y"] == pytest.approx(list(forecast["y"]))
    assert list(forecast.columns) == ["y"]
    # the model continues the series' history in the scale it was fitted on (the logarithm)
    from darts import TimeSeries

    history = TimeSeries.from_series(stores.model_scale.xs(store, level=1)["y"])
    expected = np.exp(stores.model.predict(n=2, series=history).pd_dataframe()["y"]) - 1
    assert list(forecast["y"]) == pytest.approx(list(np.round(expected, 4)))


@pytest.mark.parametrize("change, reason", [
    ({"startDate": None}, "The request has no 'startDate'."),             # None: key removed below
    ({"endDate": None}, "The request has no 'endDate'."),
    ({"depVariable": None}, "The request has no 'depVariable'."),
    ({"modelPath": None}, "The request has no 'modelPath'."),
    ({"algorithm": None}, "The request has no 'algorithm'."),
    ({"resamplingMethod": None}, "The request has no 'resamplingMethod'."),
    ({"filename": None}, "The request has no 'filename'."),
    ({"foreGround": None, "modelPath": "<prophet>", "algorithm": "prophet"}, "The request has no 'foreGround'."),
    ({"exogVariables": [{"name": "temp"}]}, "An entry of the request's 'exogVariables' has no 'colName'."),
    ({"trainPipeFilePath": "/nonexistent/pipeline.pkl"},
     "Could not read the stored task pipeline at '/nonexistent/pipeline.pkl'"),
])
def test_failures_answer_the_render_message(single, prophet_path, logger, log, change, reason):
    request = dict(single.request)
    for key, value in change.items():
        if value is None:
            del request[key]
        else:
            request[key] = prophet_path if value == "<prophet>" else value
    assert PlotForecast(logger).horizon_chart(request) == FAILED
    errors = [r for r in log() if r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == ["There is an error in plot forecast.: " + reason]
    assert errors[0].exc_info is not None


NO_SERIES = ("The task's data preparation is fitted per series and the request selects none: "
             "'selectedTimeseriesGroup' must name the series to chart.")


@pytest.mark.parametrize("group, reason, drop_ids", [
    (None, NO_SERIES, False),
    (None, NO_SERIES, True),   # no 'timeseriesIds' either: still no series of a grouped task
    ([], NO_SERIES, False),    # what a front end sends when no series is picked
    (["c"], "The task's data preparation has no series 'c': "
            "'selectedTimeseriesGroup' names a series the task does not hold.", False),
])
def test_grouped_task_without_a_known_series_fails(stores, logger, log, group, reason, drop_ids):
    request = dict(stores.request)
    if group is not None:
        request["selectedTimeseriesGroup"] = group
    if drop_ids:
        del request["timeseriesIds"]
    assert PlotForecast(logger).horizon_chart(request) == FAILED
    assert [r.getMessage() for r in log() if r.levelname == "ERROR"] == ["There is an error in plot forecast.: " + reason]


UNDATED = "No row of the data file '{}' has a date in the date column 'date': there is no history to forecast from."


@pytest.mark.parametrize("task, rows, reason", [
    ("single", "none", "The data file '{}' has no rows: there is no history to forecast from."),
    ("single", "undated", UNDATED),
    ("weekly", "undated", UNDATED),  # the week word needs a dated row to anchor its weeks
], ids=["no-rows", "no-dates", "no-dates-weekly"])
def test_data_file_without_history_is_refused_naming_it(request, logger, log, tmp_path, task, rows, reason):
    task = request.getfixturevalue(task)
    raw = task.raw.iloc[:0] if rows == "none" else task.raw.assign(date=pd.NaT)
    path = str(tmp_path / "data.pkl")
    write_object(raw, path)
    assert PlotForecast(logger).horizon_chart({**task.request, "filename": path}) == FAILED
    errors = [r for r in log() if r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == ["There is an error in plot forecast.: " + reason.format(path)]


def test_no_row_left_after_the_pipeline_is_refused_naming_the_file(single, logger, log, tmp_path):
    from sklearn.preprocessing import FunctionTransformer

    pipeline = read_back(single.request["trainPipeFilePath"])
    emptied = Pipeline([*pipeline.steps[:1], ("no_rows", FunctionTransformer(pd.DataFrame.head, kw_args={"n": 0})),
                        *pipeline.steps[1:]])
    path = str(tmp_path / "pipeline.pkl")
    write_object(emptied, path)
    assert PlotForecast(logger).horizon_chart({**single.request, "trainPipeFilePath": path}) == FAILED
    assert [r.getMessage() for r in log() if r.levelname == "ERROR"] == [
        f"There is an error in plot forecast.: No row of the data file '{single.request['filename']}' is left "
        "after the task pipeline's steps: there is no history to forecast from."]


def test_prophet_model_of_one_series_in_a_grouped_chart(stores, logger):
    train = stores.model_scale.loc[stores.split["train"]].xs("a", level=1)
    path = stores.store("prophet_a.pkl", fit_prophet(pd.DataFrame({"ds": train.index, "y": train["y"].to_numpy()})))
    request = {**stores.request, "forecastModelPath": path, "algorithm": "prophet", "selectedTimeseriesGroup": ["a"]}
    answer = PlotForecast(logger).horizon_chart(request)
    assert answer.startswith("A Prophet model forecasts one series, but the hold-out rows hold several")


def test_unreadable_model_answers_its_path(single, logger, tmp_path):
    missing = str(tmp_path / "missing_model.pkl")
    assert PlotForecast(logger).horizon_chart({**single.request, "modelPath": missing}) == \
        f"Could not read the stored model at '{missing}'"


def test_pipeline_without_a_date_index_fails(single, tmp_path, logger):
    pipeline = Pipeline([("training_data_prep", single_pipeline(raw_single()).named_steps["training_data_prep"])])
    path = str(tmp_path / "no_index.pkl")
    write_object(pipeline, path)
    assert PlotForecast(logger).horizon_chart({**single.request, "trainPipeFilePath": path}) == FAILED


def test_forecaster_message_returned_unchanged(single, logger, log):
    request = {**single.request, "startDate": "2021-02-20"}
    assert PlotForecast(logger).horizon_chart(request) == BEHIND
    assert not [r for r in log() if r.levelname == "ERROR"]


def test_module_binds_its_names_at_load():
    import json

    import cufflinks
    import plotly.graph_objs

    from modules.predict.flow_aids import get_sliced_multi_index_df
    from modules.readwritedata.artifact_io import read_object
    from ov_core.flow_aids import PipelineHelpers

    assert horizon_chart.json is json and horizon_chart.cf is cufflinks and horizon_chart.pd is pd
    assert horizon_chart.go is plotly.graph_objs and horizon_chart.read_object is read_object
    assert horizon_chart.GetForecast is GetForecast
    assert horizon_chart.get_sliced_multi_index_df is get_sliced_multi_index_df
    assert horizon_chart.PipelineHelpers is PipelineHelpers
