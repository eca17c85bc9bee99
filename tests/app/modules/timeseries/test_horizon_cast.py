"""Forecasting with stored SARIMAX, Prophet and Darts models, and the way back to the scale
of the data."""
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.pipeline import Pipeline

from modules.readwritedata.artifact_io import write_object
from modules.timeseries.horizon_cast import GetForecast
from orvalis import GroupWiseTransformer, NumericalTransformation

from .conftest import (fit_prophet, fit_sarimax, raw_co2, raw_single, raw_stores, single_pipeline, split_of,
                       stores_pipeline, target_step, trend_removal)

SMALL = "Forecasting date window is very small, please select larger window !"
BEHIND = "Forecast date selection should be ahead from the last date of given dataset"
LAST_HOLDOUT = pd.Timestamp("2021-03-01")  # 60 daily rows from 2021-01-01, the last 12 held out
WINDOW_DAYS = ("2021-03-01", "2021-03-04")


class Task:
    """A single-series task: the task pipeline stored, its data prepared and split."""

    def __init__(self, folder, method="skew_damping", prep=True):
        raw = raw_single()
        self.pipeline = single_pipeline(raw, method, prep)
        self.pipeline_path = str(folder / f"pipeline_{method}_{prep}.pkl")
        write_object(self.pipeline, self.pipeline_path)
        self.data = self.pipeline.transform(raw_single())
        split = split_of(self.data)
        self.X_train = self.data.loc[split["train"]].copy()
        self.X_test = self.data.loc[split["holdout"]].copy()

    def store(self, folder, name, obj):
        path = str(folder / name)
        write_object(obj, path)
        return path

    def forecaster(self, logger, model_path, algorithm, X_test=None):
        return GetForecast(logger, model_path, self.X_test if X_test is None else X_test, self.X_train, "y",
                           algorithm, self.pipeline_path, self.data)


@pytest.fixture(scope="module")
def task(tmp_path_factory):
    return Task(tmp_path_factory.mktemp("task"))


@pytest.fixture(scope="module")
def sarimax(task, tmp_path_factory):
    model = fit_sarimax(task.X_train["y"])
    return model, task.store(tmp_path_factory.mktemp("sarimax"), "sarimax_model.pkl", model)


@pytest.mark.parametrize("start, end, freq, refusal", [
    ("2021-03-01", "2021-03-05", "D", None),            # starts on the last hold-out day
    ("2021-03-01 18:00", "2021-03-05", "D", None),      # any hour of that day
    ("2021-03-02", "2021-03-05", None, None),           # frequency inferred from the hold-out rows
    ("2021-02-28", "2021-03-05", "D", BEHIND),
    ("2021-02-28 23:00", "2021-03-05", "D", BEHIND),    # one hour before that midnight
    ("2021-03-05", "2021-03-01", "D", SMALL),
    ("2021-03-02", "2021-03-20", "MS", SMALL),          # no month start inside
])
def test_window_checks(task, sarimax, logger, log, start, end, freq, refusal):
    result = task.forecaster(logger, sarimax[1], "SARIMAX").horizon_cast(start, end, freq)
    if refusal is None:
        assert isinstance(result, pd.Series) and len(result) > 0
    else:
        assert result == refusal
        assert [r.getMessage() for r in log()][-1] == refusal


@pytest.mark.parametrize("algorithm, checked", [
    ("Random Forest", False), ("Linear Regression Ts", False), ("random forest", True), ("LightGBM", True)])
def test_only_two_darts_words_skip_the_window(task, tmp_path, logger, algorithm, checked):
    from darts import TimeSeries
    from darts.models import LinearRegressionModel

    model = LinearRegressionModel(lags=2).fit(TimeSeries.from_series(task.X_train["y"]))
    path = task.store(tmp_path, "darts_model.pkl", model)
    result = task.forecaster(logger, path, algorithm).horizon_cast(
        "2020-01-01", "2020-01-05", "D", [], [], None, n_steps=2)
    if checked:
        assert result == BEHIND
    else:
        assert list(result.index) == list(pd.date_range("2021-02-18", periods=2, freq="D"))


def own_forecast(model, window, exog=None):
    """What the model itself forecasts for each window date: statsmodels forecasts through the
    window's last date, and the window's dates are looked up in that forecast."""
    return model.get_forecast(steps=window[-1], exog=exog).predicted_mean.reindex(window)


def exog_by_date(holdout, columns, sample_end, last):
    """The exogenous rows of the periods after the sample: hold-out values, zero elsewhere."""
    dates = pd.date_range(sample_end, last, freq=pd.infer_freq(holdout.index))[1:]
    return holdout[columns].reindex(dates, fill_value=0)


@pytest.mark.parametrize("algorithm", ["SARIMAX(1,0,0)", "Sarimax", "sarimax_exog"])
@pytest.mark.parametrize("end, extended", [("2021-03-12", True), ("2021-03-11", False)])
def test_sarimax_forecast_by_window_date(task, sarimax, logger, algorithm, end, extended):
    model, path = sarimax
    forecaster = task.forecaster(logger, path, algorithm)
    result = forecaster.horizon_cast("2021-03-01", end, "D")
    window = pd.date_range("2021-03-01", end, freq="D")
    assert result.name == "predicted_mean"
    assert list(result.index) == list(window)
    # the model was fitted on the training rows (up to 17 February): 1 March is its 12th period
    np.testing.assert_allclose(result.to_numpy(), np.round(np.exp(own_forecast(model, window)) - 1, 4))
    # a window as long as the hold-out rows (12 dates) extends the hold-out frame below
    assert len(forecaster.X_test) == (12 + len(window) if extended else 12)
    assert len(task.X_test) == 12
    if extended:
        assert list(forecaster.X_test.index[12:]) == list(window)
        assert forecaster.X_test["y"].iloc[12:].isna().all()


class Co2Task:
    """Monthly co2 with the sea temperature: 1990 to 1996 for training, 1997 held out."""

    def __init__(self, folder):
        from sklearn.preprocessing import FunctionTransformer

        from orvalis.time_order import compute_index

        raw = raw_co2()
        pipeline = Pipeline([("compute_index", FunctionTransformer(
            compute_index, kw_args={"index_column": "date", "freq": "MS"}))]).fit(raw.copy())
        self.pipeline_path = str(folder / "co2_pipeline.pkl")
        write_object(pipeline, self.pipeline_path)
        self.data = pipeline.transform(raw)
        self.X_train, self.X_test = self.data.loc[:"1996-12-01"], self.data.loc["1997-01-01":]
        self.folder = folder

    def forecast(self, logger, model, window, exog=None):
        path = str(self.folder / "co2_model.pkl")
        write_object(model, path)
        return GetForecast(logger, path, self.X_test.copy(), self.X_train, "co2", "SARIMAX", self.pipeline_path,
                           self.data).horizon_cast(window[0], window[-1], "MS", exog)


@pytest.mark.parametrize("exog", [None, ["sst"]])
def test_sarimax_window_two_years_after_the_holdout(tmp_path, logger, log, exog):
    co2 = Co2Task(tmp_path)
    y, x = co2.X_train["co2"], None if exog is None else co2.X_train[exog]
    model = fit_sarimax(y, exog=x)
    window = pd.date_range("2000-01-01", "2000-06-01", freq="MS")
    result = co2.forecast(logger, model, window, exog)
    # 1997 takes the hold-out temperatures, 1998 to 2000 have none (zero rows)
    rows = None if exog is None else exog_by_date(co2.X_test, exog, y.index[-1], window[-1])
    assert list(result.index) == list(window)
    np.testing.assert_allclose(result.to_numpy(), np.round(own_forecast(model, window, rows), 4))
    # what the window used to show: the forecast of the first six months after the sample
    first = model.get_forecast(steps=6, exog=None if rows is None else rows.iloc[:6]).predicted_mean
    assert not np.allclose(result.to_numpy(), first.to_numpy(), atol=0.5)
    assert not [r for r in log() if r.levelname == "WARNING"]


def test_sarimax_sample_without_dates_labels_the_periods_after_it(tmp_path, logger, log):
    co2 = Co2Task(tmp_path)
    model = fit_sarimax(co2.X_train["co2"].to_numpy(), exog=co2.X_train[["sst"]].to_numpy())
    window = pd.date_range("1998-01-01", "1998-03-01", freq="MS")
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        result = co2.forecast(logger, model, window, ["sst"])
    mean = model.get_forecast(steps=3, exog=co2.X_test[["sst"]].to_numpy()[:3])
    assert list(result.index) == list(window)
    np.testing.assert_allclose(result.to_numpy(), np.round(mean.predicted_mean, 4))
    # the labelling by position is said once, in words, and not again by statsmodels
    assert not [w for w in shown if "index" in str(w.message)]
    assert [r.getMessage() for r in log() if r.levelname == "WARNING"] == [
        "The SARIMAX model was fitted without dates of a frequency: its forecasts of the 3 periods after its "
        "sample are labelled with the window's dates from 1998-01-01 to 1998-03-01 by position."]


def hourly_in_berlin():
    """120 hours with the time zone of the data kept (the date index keeps it for "H")."""
    t = np.arange(120, dtype=float)
    index = pd.date_range("2021-03-01", periods=120, freq="H", tz="Europe/Berlin")
    return pd.DataFrame({"y": np.round(20 + np.sin(t / 5), 2)}, index=index)


@pytest.mark.parametrize("zoned, data", [
    # time values without a zone: a zoned date is read at its own wall-clock time
    (("2021-03-01T00:00:00Z", "2021-03-04T00:00:00Z"), "daily"),
    (("2021-03-01T00:00:00+02:00", "2021-03-04T00:00:00+02:00"), "daily"),
    (("2021-03-01T00:00:00-05:00", "2021-03-04T00:00:00-05:00"), "daily"),
    # time values with a zone: a date is read in that zone
    (("2021-03-05T22:00:00Z", "2021-03-06T01:00:00Z"), "hourly"),
    (("2021-03-06T00:00:00+02:00", "2021-03-06T03:00:00+02:00"), "hourly"),
])
def test_window_dates_with_a_time_zone(task, sarimax, tmp_path, logger, zoned, data):
    if data == "daily":
        plain, freq = WINDOW_DAYS, "D"
        forecaster = lambda: task.forecaster(logger, sarimax[1], "SARIMAX")  # noqa: E731
    else:
        frame = hourly_in_berlin()
        train, holdout = frame.iloc[:100], frame.iloc[100:]
        path = task.store(tmp_path, "hourly.pkl", fit_sarimax(train["y"]))
        plain, freq = ("2021-03-05 23:00", "2021-03-06 02:00"), "H"
        forecaster = lambda: GetForecast(logger, path, holdout, train, "y", "SARIMAX", task.pipeline_path, frame)  # noqa: E731
    expected = forecaster().horizon_cast(*plain, freq)
    assert isinstance(expected, pd.Series) and len(expected) == 4
    pd.testing.assert_series_equal(forecaster().horizon_cast(*zoned, freq), expected)


def test_sarimax_exogenous_rows_and_target_step(task, tmp_path, logger):
    scaled = target_step(task.X_train["y"])
    y = pd.Series(scaled.transform(task.X_train["y"]).ravel(), index=task.X_train.index)
    model = fit_sarimax(y, exog=task.X_train[["temp"]])
    path = task.store(tmp_path, "sarimax_exog.pkl",
                      Pipeline([("target_transform", scaled), ("model", model)]))
    result = task.forecaster(logger, path, "SARIMAX").horizon_cast("2021-03-01", "2021-03-03", "D", ["temp"])
    window = pd.date_range("2021-03-01", "2021-03-03", freq="D")
    # the hold-out temperatures up to 1 March, then zero rows
    rows = exog_by_date(task.X_test, ["temp"], y.index[-1], window[-1])
    assert rows["temp"].iloc[-3:].tolist() == [task.X_test["temp"].iloc[-1], 0, 0]
    mean = own_forecast(model, window, rows)
    expected = np.exp(scaled.inverse_transform(mean.to_numpy()).ravel()) - 1
    assert result.name is None
    assert list(result.index) == list(window)
    np.testing.assert_allclose(result.to_numpy(), np.round(expected, 4))


@pytest.mark.parametrize("method, undone", [
    ("skew_damping", True), ("Skew_Damping", True), ("differencing", False), ("log_differencing", False)])
def test_logarithm_undone_only_for_its_own_method_word(tmp_path, logger, method, undone):
    task = Task(tmp_path, method)
    train = task.X_train["y"].dropna()
    model = fit_sarimax(train)
    path = task.store(tmp_path, "sarimax.pkl", model)
    result = task.forecaster(logger, path, "sarimax").horizon_cast("2021-03-01", "2021-03-02", "D")
    mean = own_forecast(model, pd.date_range("2021-03-01", periods=2)).to_numpy()
    np.testing.assert_allclose(result.to_numpy(), np.round(np.exp(mean) - 1 if undone else mean, 4))


def test_no_preparation_step_leaves_values_and_rounds(tmp_path, logger):
    task = Task(tmp_path, prep=False)
    model = fit_sarimax(task.X_train["y"])
    path = task.store(tmp_path, "sarimax.pkl", model)
    result = task.forecaster(logger, path, "sarimax").horizon_cast("2021-03-01", "2021-03-02", "D")
    mean = own_forecast(model, pd.date_range("2021-03-01", periods=2))
    assert result.tolist() == np.round(mean, 4).tolist()


@pytest.mark.parametrize("target_method", [None, "standard_scaler", "minmax_scaler", "robust_scaler"])
def test_restoration_gives_the_raw_values_back(tmp_path, logger, target_method):
    """Raw values through the task's logarithm and a fitted target step, forecast exactly by a
    model that continues a straight line, come back as the raw values."""
    from darts import TimeSeries
    from darts.models import LinearRegressionModel

    t = np.arange(30, dtype=float)
    raw = np.exp(0.5 + 0.1 * t) - 1                     # straight after ln(v + 1)
    dates = pd.date_range("2022-01-01", periods=30, freq="D")
    frame = pd.DataFrame({"date": dates[:27], "y": raw[:27]})
    pipeline = Pipeline([("training_data_prep", Pipeline([("trend_removal", trend_removal())]))])
    pipeline_path = str(tmp_path / "pipeline.pkl")
    write_object(pipeline.fit(frame.set_index("date")), pipeline_path)
    logged = pipeline.transform(frame.set_index("date"))["y"]
    if target_method is None:
        model_values, stored = logged.to_numpy(), None
    else:
        stored = target_step(logged, target_method)
        model_values = stored.transform(logged).ravel()
    model = LinearRegressionModel(lags=1).fit(TimeSeries.from_series(pd.Series(model_values, dates[:27], name="y")))
    path = str(tmp_path / "darts_model.pkl")
    write_object(model if stored is None else Pipeline([("target_transform", stored), ("model", model)]), path)

    history = frame.set_index("date")
    result = GetForecast(logger, path, history, history, "y", "Linear Regression Ts", pipeline_path, history) \
        .horizon_cast(None, None, "D", [], [], None, n_steps=3)
    assert list(result.columns) == ["y"]
    assert list(result.index) == list(dates[27:])
    np.testing.assert_allclose(result["y"].to_numpy(), raw[27:], atol=2e-4)


@pytest.fixture(scope="module")
def prophet(task, tmp_path_factory):
    history = pd.DataFrame({"ds": task.X_train.index, "y": task.X_train["y"].to_numpy()})
    model = fit_prophet(history)
    return model, task.store(tmp_path_factory.mktemp("prophet"), "prophet_model.pkl", model)


@pytest.mark.parametrize("algorithm", ["Prophet model", "prophet_sarimax", "PROPHET"])
@pytest.mark.parametrize("start, labels", [("2021-03-01", [0, 1, 2, 3, 4]), ("2021-03-03", [2, 3, 4])])
def test_prophet_forecast_from_the_start_date(task, prophet, logger, algorithm, start, labels):
    model, path = prophet
    np.random.seed(0)  # the band is sampled
    result = task.forecaster(logger, path, algorithm).horizon_cast(start, "2021-03-05", "D")
    np.random.seed(0)
    predicted = model.predict(pd.DataFrame({"ds": pd.date_range(LAST_HOLDOUT, "2021-03-05", freq="D")}))
    assert list(result.index) == labels
    assert list(result.columns) == list(predicted.columns)
    assert list(result["ds"]) == list(predicted["ds"].iloc[labels])
    kept = predicted.iloc[labels]
    # the forecast and its band come back from the logarithm; the components stay as predicted
    for column in ("yhat", "yhat_lower", "yhat_upper"):
        np.testing.assert_allclose(result[column], np.round(np.exp(kept[column]) - 1, 4))
    np.testing.assert_allclose(result["trend"], np.round(kept["trend"], 4))
    assert (result["yhat_lower"] <= result["yhat"]).all() and (result["yhat"] <= result["yhat_upper"]).all()


def test_prophet_target_step_applies_to_yhat(task, tmp_path, logger):
    scaled = target_step(task.X_train["y"], "minmax_scaler")
    history = pd.DataFrame({"ds": task.X_train.index, "y": scaled.transform(task.X_train["y"]).ravel()})
    model = fit_prophet(history)
    path = task.store(tmp_path, "prophet_scaled.pkl", Pipeline([("target_transform", scaled), ("model", model)]))
    np.random.seed(0)  # the band is sampled
    result = task.forecaster(logger, path, "prophet").horizon_cast("2021-03-02", "2021-03-04", "D")
    np.random.seed(0)
    predicted = model.predict(pd.DataFrame({"ds": pd.date_range(LAST_HOLDOUT, "2021-03-04", freq="D")})).iloc[1:]
    for column in ("yhat", "yhat_lower", "yhat_upper"):
        expected = np.exp(scaled.inverse_transform(predicted[column].to_numpy()).ravel()) - 1
        np.testing.assert_allclose(result[column], np.round(expected, 4))


class Stores:
    """A grouped task: per-series logarithm and scaling, one Darts model over all series."""

    def __init__(self, folder, ids, per_series=True):
        from darts import TimeSeries
        from darts.models import LinearRegressionModel

        raw = raw_stores()
        self.ids = ids
        self.pipeline_path = str(folder / "stores_pipeline.pkl")
        write_object(stores_pipeline(raw, ids), self.pipeline_path)
        self.data = stores_pipeline(raw, ids).transform(raw_stores())
        if per_series:
            self.target = GroupWiseTransformer(timeseries_ids=list(ids), transformer_class=NumericalTransformation(
                features=["y"], method="standard_scaler")).fit(self.data.reset_index(level=list(range(1, len(ids) + 1))))
            self.scaled = self.target.transform(self.data.copy())
        else:  # one scaling of the target over every series
            self.target = target_step(self.data["y"])
            self.scaled = self.data.copy()
            self.scaled["y"] = self.target.transform(self.data["y"]).ravel()
        series = [TimeSeries.from_dataframe(part.droplevel(list(range(1, len(ids) + 1)))[["temp", "y"]])
                  for _, part in self.scaled.groupby(level=list(range(1, len(ids) + 1)))]
        self.model = LinearRegressionModel(lags=2, lags_past_covariates=2).fit(
            [s["y"] for s in series], past_covariates=[s["temp"] for s in series])
        self.model_path = str(folder / "stores_model.pkl")
        write_object(Pipeline([("target_transform", self.target), ("model", self.model)]), self.model_path)

    def expected(self, key, n):
        from darts import TimeSeries

        part = self.scaled.xs(key, level=list(range(1, len(self.ids) + 1)) if isinstance(key, tuple) else 1)
        series = TimeSeries.from_dataframe(part[["temp", "y"]])
        predicted = self.model.predict(n=n, series=series["y"], past_covariates=series["temp"]).pd_dataframe()
        scaler = getattr(self.target, "_transformer_dict", {key: self.target})[key].transformer
        return np.exp(scaler.inverse_transform(predicted[["y"]].to_numpy()).ravel()) - 1


@pytest.mark.parametrize("ids, group, key, per_series", [
    (["store"], ["b"], "b", True),
    (["store"], "a", "a", True),
    (["store", "region"], ["b", "south"], ("b", "south"), True),
    # one target step for all series: no id columns are written, and none removed
    (["store", "region"], ["a", "north"], ("a", "north"), False),
])
def test_grouped_darts_forecast_of_the_selected_series(tmp_path, logger, ids, group, key, per_series):
    stores = Stores(tmp_path, ids, per_series)
    X_test = stores.data.loc[split_of(stores.data)["holdout"]]
    # the history is handed over as the task pipeline leaves it; the model's target step scales it
    result = GetForecast(logger, stores.model_path, X_test, None, "y", "Linear Regression Ts", stores.pipeline_path,
                         stores.data).horizon_cast(None, None, None, ["temp", *ids], ids, group, n_steps=1)
    assert list(result.columns) == ["y"]                 # the id columns written for the inverse are gone
    assert list(result.index) == [pd.Timestamp("2021-03-02")]
    np.testing.assert_allclose(result["y"], np.round(stores.expected(key, 1), 4), rtol=1e-6)


def test_covariates_follow_the_order_given(tmp_path, logger):
    from darts import TimeSeries
    from darts.models import LinearRegressionModel

    raw = raw_stores()
    raw["promo"] = np.tile(np.r_[0.0, 1.0, 5.0], len(raw) // 3 + 1)[: len(raw)]
    data = stores_pipeline(raw, ["store"], "differencing").transform(raw.copy())
    part = data.xs("a", level=1).dropna()
    series = TimeSeries.from_dataframe(part[["promo", "temp", "y"]])
    model = LinearRegressionModel(lags=2, lags_past_covariates=1).fit(series["y"], past_covariates=series[["promo", "temp"]])
    model_path = str(tmp_path / "darts.pkl")
    write_object(model, model_path)
    pipeline_path = str(tmp_path / "pipeline.pkl")
    write_object(stores_pipeline(raw, ["store"], "differencing"), pipeline_path)
    forecaster = GetForecast(logger, model_path, data, data, "y", "Random Forest", pipeline_path, data)
    expected = model.predict(n=1, series=series["y"], past_covariates=series[["promo", "temp"]]).pd_dataframe()
    result = forecaster.horizon_cast(None, None, None, ["promo", "store", "temp"], ["store"], ["a"], n_steps=1)
    np.testing.assert_allclose(result["y"], np.round(expected["y"], 4))


def test_darts_failure_answers_its_own_text(task, tmp_path, logger, log):
    from darts import TimeSeries
    from darts.models import LinearRegressionModel

    model = LinearRegressionModel(lags=2).fit(TimeSeries.from_series(task.X_train["y"]))
    path = task.store(tmp_path, "darts_model.pkl", model)
    result = task.forecaster(logger, path, "Random Forest").horizon_cast(None, None, "D", None, [], None, n_steps=1)
    assert result == "'NoneType' object is not iterable"
    records = [r for r in log() if r.levelname == "ERROR"]
    assert [r.getMessage() for r in records] == [result]
    assert records[0].exc_info is not None


def test_later_failures_answer_their_text(task, sarimax, tmp_path, logger, log):
    forecaster = GetForecast(logger, sarimax[1], task.X_test, task.X_train, "y", "sarimax",
                             str(tmp_path / "missing_pipeline.pkl"), task.data)
    result = forecaster.horizon_cast("2021-03-01", "2021-03-02", "D")
    assert result == f"Could not read the stored task pipeline at '{tmp_path / 'missing_pipeline.pkl'}'"
    errors = [r for r in log() if r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == ["Error occurred while calculating forecast " + result]
    assert errors[0].exc_info is not None


@pytest.mark.parametrize("algorithm", ["sarimax", "prophet", "Random Forest"])
def test_unreadable_model_answers_its_path(task, tmp_path, logger, log, algorithm):
    missing = str(tmp_path / "missing_model.pkl")
    result = task.forecaster(logger, missing, algorithm).horizon_cast(
        "2021-03-01", "2021-03-02", "D", [], [], None, n_steps=1)
    assert result == f"Could not read the stored model at '{missing}'"
    assert [r.getMessage() for r in log() if r.levelname == "ERROR"] == [
        "Error occurred while calculating forecast " + result]


def test_prophet_model_of_a_grouped_task_answers_in_words(tmp_path, logger):
    stores = Stores(tmp_path, ["store"])
    X_test = stores.data.loc[split_of(stores.data)["holdout"]]
    part = X_test.xs("a", level=1)
    path = str(tmp_path / "prophet_a.pkl")
    write_object(fit_prophet(pd.DataFrame({"ds": part.index, "y": part["y"].to_numpy()})), path)
    result = GetForecast(logger, path, X_test, None, "y", "prophet", stores.pipeline_path, stores.data) \
        .horizon_cast("2021-03-01", "2021-03-04", "D", [], ["store"], "a")
    assert result.startswith("A Prophet model forecasts one series, but the hold-out rows hold several")


def test_model_and_frequency_failures_reach_the_caller(task, sarimax, tmp_path, logger, log):
    path = task.store(tmp_path, "no_model.pkl", Pipeline([("target_transform", target_step([1.0, 2.0]))]))
    with pytest.raises(KeyError):
        task.forecaster(logger, path, "sarimax").horizon_cast("2021-03-01", "2021-03-02", "D")
    with pytest.raises(AttributeError):
        task.forecaster(logger, sarimax[1], "sarimax", task.X_test.reset_index(drop=True)).horizon_cast(
            "2021-03-01", "2021-03-02")
    # the model is logged before anything else happens
    assert log()[0].getMessage().startswith("Forecasting model: ")


def test_module_binds_its_names_at_load_and_loads_without_darts():
    import subprocess
    import sys

    from modules.predict.flow_aids import get_sliced_multi_index_df
    from modules.readwritedata.artifact_io import read_object
    from modules.timeseries import horizon_cast

    assert horizon_cast.read_object is read_object
    assert horizon_cast.get_sliced_multi_index_df is get_sliced_multi_index_df
    assert horizon_cast.NumericalTransformation is NumericalTransformation and horizon_cast.Pipeline is Pipeline
    code = ("import sys; sys.modules['darts'] = None\n"
            "from app.modules.timeseries.horizon_cast import GetForecast\n"
            "assert 'darts' not in [m for m in sys.modules if sys.modules[m] is not None]")
    subprocess.run([sys.executable, "-c", code], check=True, capture_output=True)


def test_an_empty_series_selection_is_no_selection(tmp_path, logger, log):
    """A front end sends [] when no series is picked: answered as None is, not as a type error."""
    stores = Stores(tmp_path, ["store"])
    X_test = stores.data.loc[split_of(stores.data)["holdout"]]
    answers, logged = [], []
    for group in (None, []):
        forecaster = GetForecast(logger, stores.model_path, X_test, None, "y", "Linear Regression Ts",
                                 stores.pipeline_path, stores.data)
        answers.append(forecaster.horizon_cast(None, None, None, ["temp", "store"], ["store"], group, n_steps=1))
        logged.append([r.getMessage() for r in log() if r.levelname == "ERROR"][-1:])
    assert answers[1] == answers[0] and logged[1] == logged[0]
    assert "unhashable" not in str(answers[1])
