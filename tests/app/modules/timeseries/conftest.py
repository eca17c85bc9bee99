"""Time-series tasks made in code: raw frames, fitted task pipelines, split indexes and small
SARIMAX, Prophet and Darts models, all stored through the object store."""
import logging
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import FunctionTransformer

from modules.readwritedata.artifact_io import write_object
from orvalis import GroupWiseTransformer, NumericalTransformation
from orvalis.time_order import compute_index
from orvalis.trend_removal import StationaryTransformation

PLATFORM_LOGGER = "orvalis.platform"
DAYS = 60
HOLDOUT = 12


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.INFO, logger=PLATFORM_LOGGER)
    return lambda: [r for r in caplog.records if r.name == PLATFORM_LOGGER]


@pytest.fixture
def logger():
    return logging.getLogger(PLATFORM_LOGGER)


@pytest.fixture(autouse=True)
def quiet_libraries():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        logging.getLogger("cmdstanpy").setLevel(logging.WARNING)
        logging.getLogger("prophet").setLevel(logging.WARNING)
        yield


def trend_removal(method="skew_damping", scalar=1, columns=("y",)):
    return StationaryTransformation({"stationaryMethod": method, "period": 1, "scalar": scalar,
                                     "stationaryColumns": list(columns)})


def raw_single(days=DAYS):
    """Daily sales `y` (positive, trending) with a temperature `temp`, one row per day."""
    t = np.arange(days, dtype=float)
    return pd.DataFrame({"date": pd.date_range("2021-01-01", periods=days, freq="D"),
                         "y": np.round(20 + 0.5 * t + 3 * np.sin(t / 3), 2),
                         "temp": np.round(10 + 5 * np.cos(t / 5), 2)})


def single_pipeline(raw, method="skew_damping", prep=True):
    steps = [("compute_index", FunctionTransformer(compute_index, kw_args={"index_column": "date", "freq": "D"}))]
    if prep:
        steps.append(("training_data_prep", Pipeline([("trend_removal", trend_removal(method))])))
    return Pipeline(steps).fit(raw.copy())


def raw_co2(first="1990-01-01", last="1997-12-01"):
    """The Mauna Loa co2 readings shipped with statsmodels as a monthly series (month starts),
    with the El Nino sea temperature of the same month as `sst`, one row per month."""
    import statsmodels.api as sm

    co2 = sm.datasets.co2.load_pandas().data["co2"].resample("MS").mean().interpolate()
    elnino = sm.datasets.elnino.load_pandas().data.set_index("YEAR").stack()
    elnino.index = pd.to_datetime([f"{int(year)}-{month}-01" for year, month in elnino.index], format="%Y-%b-%d")
    frame = pd.DataFrame({"co2": co2, "sst": elnino}).loc[first:last]
    return frame.rename_axis("date").reset_index()


def raw_co2_weekly(first="1995-01-01"):
    """The weekly Mauna Loa co2 readings shipped with statsmodels (dated Saturdays, the
    missing weeks interpolated), one row per week through 2001-12-29."""
    import statsmodels.api as sm

    co2 = sm.datasets.co2.load_pandas().data["co2"].interpolate().loc[first:]
    return co2.rename_axis("date").reset_index()


def weekly_pipeline(raw):
    """The date index on weeks ("W": anchored on the weekday of the earliest date, Saturday)."""
    return Pipeline([("compute_index", FunctionTransformer(
        compute_index, kw_args={"index_column": "date", "freq": "W"}))]).fit(raw.copy())


def raw_stores(days=DAYS, stores=("a", "b")):
    """One daily series per store (and region), rows of the stores interleaved."""
    frames = []
    for k, store in enumerate(stores):
        t = np.arange(days, dtype=float)
        frames.append(pd.DataFrame({"date": pd.date_range("2021-01-01", periods=days, freq="D"),
                                    "store": store, "region": "north" if k % 2 == 0 else "south",
                                    "y": np.round(10 * (k + 1) + 0.3 * t + 2 * np.sin(t / 4 + k), 2),
                                    "temp": np.round(12 + 4 * np.cos(t / 6 + k), 2)}))
    return pd.concat(frames).sort_values(["date", "store"]).reset_index(drop=True)


def stores_pipeline(raw, ids, method="skew_damping"):
    """Dates indexed per series, the ids appended to the index, the logarithm fitted per series."""
    index = FunctionTransformer(compute_index, kw_args={"index_column": "date", "freq": "D"})
    return Pipeline([
        ("compute_index", GroupWiseTransformer(timeseries_ids=list(ids), transformer_class=index)),
        ("series_index", FunctionTransformer(pd.DataFrame.set_index, kw_args={"keys": list(ids), "append": True})),
        ("training_data_prep", GroupWiseTransformer(timeseries_ids=list(ids), transformer_class=Pipeline(
            [("trend_removal", trend_removal(method))]))),
    ]).fit(raw.copy())


def split_of(data, holdout=HOLDOUT):
    """Train and hold-out labels by date: the last `holdout` dates are held out."""
    dates = data.index.get_level_values(0)
    cut = sorted(set(dates))[-holdout]
    return {"train": list(data.index[dates < cut]), "holdout": list(data.index[dates >= cut])}


@pytest.fixture
def store(tmp_path):
    """store(name, obj) writes obj through the object store and returns its path."""

    def write(name, obj):
        path = str(tmp_path / name)
        write_object(obj, path)
        return path

    return write


def fit_sarimax(y, exog=None):
    from statsmodels.tsa.statespace.sarimax import SARIMAX

    return SARIMAX(y, exog=exog, order=(1, 0, 0), trend="c").fit(disp=False)


def fit_prophet(frame):
    from prophet import Prophet

    return Prophet(daily_seasonality=False, weekly_seasonality=False, yearly_seasonality=False,
                   uncertainty_samples=50).fit(frame)


def target_step(values, method="standard_scaler"):
    step = NumericalTransformation(method=method, is_target_transform=True)
    return step.fit(np.asarray(values, dtype=float))
