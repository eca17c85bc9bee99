"""The time-series steps run series by series through the group-wise transformer."""
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import FunctionTransformer

from orvalis import GroupWiseTransformer
from orvalis.resampling import ResamplingTransformer
from orvalis.time_order import compute_index
from orvalis.trend_removal import StationaryTransformation


@pytest.fixture
def raw():
    """Two stores, six days each, rows shuffled; then a row without a date and a second row
    for store b on 2 January."""
    days = pd.date_range("2021-01-01", periods=6, freq="D")
    frame = pd.DataFrame(
        {"when": list(days) * 2, "store": ["a"] * 6 + ["b"] * 6, "sales": np.arange(1.0, 13.0)}
    )
    extra = pd.DataFrame({"when": [pd.NaT, pd.Timestamp("2021-01-02 18:00")], "store": ["a", "b"], "sales": [99.0, 80.0]})
    return pd.concat([frame.sample(frac=1, random_state=0), extra], ignore_index=True)


def index_step():
    return GroupWiseTransformer(
        ["store"], FunctionTransformer(compute_index, kw_args={"index_column": "when", "freq": "D"})
    )


def test_date_index_and_resampling_per_series(raw):
    resampling = GroupWiseTransformer(
        ["store"], ResamplingTransformer(None, {"aggregationFunction": "sum", "resamplingMethod": "2D"}, ["store"])
    )
    pipe = Pipeline([("compute_index", index_step()), ("resampling", resampling)])
    out = pipe.fit_transform(raw.copy())
    assert out.columns.tolist() == ["sales", "store"]
    assert out["store"].tolist() == ["a"] * 3 + ["b"] * 3
    # Store b's 2 January holds the later 18:00 row (80), cut to its date by "D".
    assert out["sales"].tolist() == [3.0, 7.0, 11.0, 7.0 + 80.0, 19.0, 23.0]
    copies = resampling._transformer_dict
    assert list(copies) == ["a", "b"]
    for key, step in copies.items():
        assert step.get_index.equals(out[out["store"] == key].index)
    assert resampling.transformer_class.get_index == []

    back = pickle.loads(pickle.dumps(pipe))
    pd.testing.assert_frame_equal(back.transform(raw.copy()), out)
    template = back.named_steps["compute_index"].transformer_class
    assert template.func is compute_index and template.get_params()["kw_args"]["index_column"] == "when"


def test_stationarity_on_a_multi_level_index(raw):
    indexed = index_step().fit_transform(raw.copy()).set_index("store", append=True)
    assert indexed.index.nlevels == 2
    original = indexed.copy()
    config = {"stationaryMethod": "skew_damping", "period": 1, "scalar": 1, "stationaryColumns": ["sales"]}
    step = GroupWiseTransformer(["store"], StationaryTransformation(config))
    logged = step.fit_transform(indexed.copy())
    np.testing.assert_allclose(logged["sales"], np.log(original["sales"] + 1))
    # The forecast plot's route: the selected series' copy undoes the logarithm.
    assert step._transformer_dict["b"].stationarity_obj["stationaryMethod"] == "skew_damping"
    back = step.inverse_transform(logged)
    assert back.index.equals(original.index)
    np.testing.assert_allclose(back["sales"].to_numpy(), original["sales"].to_numpy())


def test_differencing_restarts_with_every_series(raw):
    indexed = index_step().fit_transform(raw.copy()).set_index("store", append=True)
    config = {"stationaryMethod": "differencing", "period": 1, "scalar": 0, "stationaryColumns": ["sales"]}
    out = GroupWiseTransformer(["store"], StationaryTransformation(config)).fit_transform(indexed)
    firsts = out.groupby(level="store")["sales"].head(1)
    assert firsts.isna().all() and len(firsts) == 2
    assert out["sales"].isna().sum() == 2
