"""STAND-IN for the platform's GPU forecaster (not part of the product).

The platform forecasts models trained on the GPU (files ending in "pickle") with its own
`RapidsPerformPrediction`, which needs GPU libraries this machine does not have. This
stand-in keeps the call shape the forecast chart uses: the stored model is unpickled and
asked for a forecast over the daily dates from `min_date` to `max_date`; the answer is a
series named after the target, or a message text when anything fails.
"""
import pickle

import pandas as pd


class RapidsPerformPrediction:
    def __init__(self, logger, algo_type, task_pipeline_filepath=None, target_name=None):
        self.logger = logger
        self.algo_type = algo_type
        self.task_pipeline_filepath = task_pipeline_filepath
        self.target_name = target_name

    def horizon_cast(self, model_path, min_date, max_date, freq="D"):
        try:
            with open(model_path, "rb") as stored:
                model = pickle.load(stored)
            dates = pd.date_range(min_date, max_date, freq=freq)
            values = model.forecast(steps=len(dates))
            return pd.Series(list(values), index=dates, name=self.target_name)
        except Exception as error:  # the platform answers failures with a message text
            return f"GPU forecast failed: {error}"
