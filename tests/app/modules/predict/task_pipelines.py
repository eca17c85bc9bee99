"""Realistic fitted task pipelines built from the package's own steps, shared by the
pipeline inspection tests."""
import logging

import numpy as np
import pandas as pd
from sklearn.feature_selection import SelectKBest, f_regression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import FunctionTransformer

from orvalis import GroupWiseTransformer, NumericalTransformation
from orvalis.calendar_parts import DateTransformer
from orvalis.combo_maker import AutoGenerateTransformer
from orvalis.imputer import Imputer
from orvalis.level_coding import CategoricalEncoderTransformer
from orvalis.resampling import ResamplingTransformer
from orvalis.row_gate import ConditionalFiltering
from orvalis.time_order import compute_index

LOG = logging.getLogger("tests.flow_aids")

FEATURES = ["amount", "code", "day", "qty", "rate", "shop", "size"]


def task_frame(n=60, random_state=0):
    """Sales rows: numbers with gaps, categories, a date and a text code."""
    rng = np.random.RandomState(random_state)
    frame = pd.DataFrame(
        {
            "shop": rng.choice(["north", "south", "east"], n),
            "amount": rng.uniform(1, 100, n).round(2),
            "qty": rng.randint(1, 9, n).astype(float),
            "rate": rng.uniform(0, 1, n).round(3),
            "size": rng.choice(["low", "high"], n),
            "day": pd.date_range("2021-01-01", periods=n, freq="D"),
            "code": [f"{a}-{b}" for a, b in zip(rng.choice(list("abc"), n), rng.choice(list("xyz"), n))],
        },
        index=np.arange(500, 500 + n),
    )
    frame.loc[frame.index % 9 == 0, "qty"] = np.nan
    frame["target"] = frame["amount"] * 0.5 + frame["qty"].fillna(4) * 3 + rng.normal(0, 1, n)
    return frame


def exploration(threshold=5):
    strategies = pd.DataFrame(
        [
            {"colName": "qty", "missing": 7, "dataType": "Decimal", "imputationStrategy": "median"},
            {"colName": "amount", "missing": 0, "dataType": "Decimal", "imputationStrategy": "delete"},
        ]
    )
    return Pipeline(
        [
            ("eda_imputation_common", Imputer(strategies)),
            ("row_gate", ConditionalFiltering(
                LOG, [{"method": "greaterThan", "featureName": "amount", "dataType": "Decimal", "value": threshold}])),
        ]
    )


def generated(kind, names, **extra):
    return AutoGenerateTransformer(LOG, {"taskType": kind, "featureNames": names, **extra})


def drop_columns(columns):
    return FunctionTransformer(pd.DataFrame.drop, kw_args={"columns": columns})


def preparation(k=6):
    """Generated features, a drop of their sources, date parts, encoding, scaling and
    selection, as a task's `training_data_prep` holds them."""
    return Pipeline(
        [
            ("auto_addition", generated("addition", ["amount", "qty", "rate"])),
            ("auto_split", generated("split", ["code"], delimiter="-", featureSplitCount=2)),
            ("original_features_drop", drop_columns(["qty", "rate"])),
            ("date_component_generate", DateTransformer(LOG, {"featureNames": ["day"]}, {"day": ["quarter", "day_name"]})),
            ("level_coding", CategoricalEncoderTransformer(
                LOG, {"onehot": ["shop", "code_split0", "day___day_name"], "ordinal": ["size"], "binary": ["code_split1"]},
                [{"col": "size", "mapping": {"low": 1, "high": 2}}])),
            ("feature_scaling", NumericalTransformation(features=["amount", "amount_addition_qty"], method="minmax_scaler")),
            ("column_pick", SelectKBest(f_regression, k=k).set_output(transform="pandas")),
        ]
    )


def fitted_task(frame=None, eda_steps=("eda_0",)):
    """A fitted task pipeline (exploration sub-pipelines, then `training_data_prep`), with
    the rows and target it was fitted on."""
    frame = task_frame() if frame is None else frame
    steps = [(name, exploration()) for name in eda_steps]
    explored = frame.copy()
    for _, step in steps:
        explored = step.fit_transform(explored)
    prep = preparation()
    prep.fit(explored[FEATURES].copy(), explored["target"])
    task = Pipeline(steps + [("training_data_prep", prep)])
    return task, explored


def series_frame(n=30):
    """Two stores' daily sales, interleaved."""
    rng = np.random.RandomState(3)
    days = pd.date_range("2022-03-01", periods=n, freq="D")
    frame = pd.DataFrame(
        {
            "when": list(days) * 2,
            "store": ["a"] * n + ["b"] * n,
            "sales": rng.uniform(10, 50, 2 * n).round(1),
            "promo": rng.randint(0, 3, 2 * n).astype(float),
        }
    )
    return frame.sort_values(["when", "store"], ignore_index=True)


def series_preparation():
    """The per-series data preparation of a multi-series task."""
    return Pipeline(
        [
            ("auto_addition", generated("addition", ["sales", "promo"])),
            ("original_features_drop", drop_columns(["promo"])),
            ("feature_scaling", NumericalTransformation(features=["sales"], method="standard_scaler")),
        ]
    )


def index_step(ids=("store",)):
    return GroupWiseTransformer(list(ids), FunctionTransformer(compute_index, kw_args={"index_column": "when", "freq": "D"}))


def resampling_step(ids=("store",), rule="2D", how="sum"):
    return GroupWiseTransformer(
        list(ids), ResamplingTransformer(None, {"aggregationFunction": how, "resamplingMethod": rule}, list(ids)))


def fitted_series_task():
    """A fitted multi-series task pipeline: date index and resampling per store in `eda_0`,
    then a group-wise `training_data_prep`."""
    raw = series_frame()
    # Indexed by time, then by store, as multi-series frames are.
    series_index = FunctionTransformer(pd.DataFrame.set_index, kw_args={"keys": "store", "append": True})
    eda = Pipeline([("compute_index", index_step()), ("resampling", resampling_step()), ("series_index", series_index)])
    explored = eda.fit_transform(raw.copy())
    prep = GroupWiseTransformer(["store"], series_preparation())
    # Fitted on the columns in name order, as training fits it.
    prep.fit(explored[sorted(explored.columns)].copy())
    return Pipeline([("eda_0", eda), ("training_data_prep", prep)]), raw, explored
