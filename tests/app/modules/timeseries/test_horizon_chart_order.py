"""The forecast chart runs the stored data preparation on the columns in the order training
fitted it on (ascending name order), whatever order the stored data come in."""
import pandas as pd
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import FunctionTransformer

from modules.readwritedata.artifact_io import write_object
from modules.timeseries import horizon_chart
from modules.timeseries.horizon_cast import GetForecast
from modules.timeseries.horizon_chart import PlotForecast
from orvalis.combo_maker import AutoGenerateTransformer
from orvalis.time_order import compute_index

from .conftest import PLATFORM_LOGGER, fit_sarimax, raw_single, split_of, trend_removal


def test_the_preparation_gets_the_columns_in_name_order(tmp_path, logger, monkeypatch):
    raw = raw_single()  # date, y, temp: not in name order
    index = FunctionTransformer(compute_index, kw_args={"index_column": "date", "freq": "D"})
    indexed = index.fit_transform(raw.copy())
    # The generated-feature step checks that it meets the columns it was fitted on, in order.
    prep = Pipeline([
        ("auto_addition", AutoGenerateTransformer(PLATFORM_LOGGER, {"taskType": "addition", "featureNames": ["temp", "y"]})),
        ("trend_removal", trend_removal()),
    ]).fit(indexed[sorted(indexed.columns)].copy())
    pipeline = Pipeline([("compute_index", index), ("training_data_prep", prep)])
    data = prep.transform(indexed[sorted(indexed.columns)].copy())
    split = split_of(data)

    paths = {}
    for name, obj in {"data": raw, "split": split, "pipeline": pipeline,
                      "model": fit_sarimax(data.loc[split["train"], "y"])}.items():
        paths[name] = str(tmp_path / f"{name}.pkl")
        write_object(obj, paths[name])
    seen = []

    class Recording(GetForecast):
        def __init__(self, *args):
            seen.append(args)
            super().__init__(*args)

    monkeypatch.setattr(horizon_chart, "GetForecast", Recording)
    got = PlotForecast(logger).horizon_chart({
        "filename": paths["data"], "indexPath": paths["split"], "trainPipeFilePath": paths["pipeline"],
        "modelPath": paths["model"], "depVariable": "y", "algorithm": "SARIMAX", "startDate": "2021-03-01",
        "endDate": "2021-03-04", "resamplingMethod": "D", "frequency": "D", "foreGround": "blue"})
    assert isinstance(got, tuple), got
    # The forecaster keeps the hold-out rows in the scale the model was fitted on.
    pd.testing.assert_frame_equal(seen[0][2], data.loc[split["holdout"]], check_freq=False)
