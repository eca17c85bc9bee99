import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

import orvalis
from orvalis.magnitude_scaling import NumericalTransformation
from orvalis.segment_apply import GroupWiseTransformer


class Centre(BaseEstimator, TransformerMixin):
    """Template that subtracts the fitted mean of `value` and notes the columns it is given."""

    def __init__(self, fail_on=None):
        self.fail_on = fail_on

    def fit(self, X, y=None):
        if self.fail_on is not None and X["value"].iloc[0] == self.fail_on:
            raise ValueError("cannot fit this series")
        self.fit_columns_ = list(X.columns)
        self.mean_ = X["value"].mean()
        return self

    def transform(self, X, y=None):
        self.transform_columns_ = list(X.columns)
        return X.assign(value=X["value"] - self.mean_)

    def inverse_transform(self, X, y=None):
        self.inverse_columns_ = list(X.columns)
        return X.assign(value=X["value"] + self.mean_)


def frame(ids=("store",)):
    """Eight rows alternating between series; values of series 1 are small, of 2 large."""
    times = pd.date_range("2024-01-01", periods=4).repeat(2)
    data = {"time": times, "value": [1.0, 10.0, 2.0, 20.0, 3.0, 30.0, 4.0, 40.0]}
    for position, name in enumerate(ids):
        data[name] = [1, 2] * 4 if position == 0 else ["x"] * 8
    return pd.DataFrame(data)


def indexed(df, ids):
    return df.set_index(["time", *ids])


@pytest.mark.parametrize("layout", ["columns", "levels"])
def test_one_id_keys_order_and_copies(layout):
    data = frame()
    given = data.set_index("time") if layout == "columns" else indexed(data, ["store"])
    template = Centre()
    step = GroupWiseTransformer(["store"], template)
    assert step.fit(given) is step
    assert list(step._transformer_dict) == [1, 2]
    first, second = step._transformer_dict.values()
    assert first is not second and first is not template and not hasattr(template, "mean_")
    assert (first.mean_, second.mean_) == (2.5, 25.0)
    assert first.fit_columns_ == ["value"]

    out = step.transform(given)
    # Rows come back series by series, smaller key first, each with its own labels.
    assert out["value"].tolist() == [-1.5, -0.5, 0.5, 1.5, -15.0, -5.0, 5.0, 15.0]
    if layout == "columns":
        assert first.transform_columns_ == ["value", "store"]      # ids reach the copies at transform
        assert list(out.index) == list(given.index[0::2]) + list(given.index[1::2])
    else:
        assert first.transform_columns_ == ["value"]
        assert out.index.get_level_values("store").tolist() == [1] * 4 + [2] * 4


def test_two_ids_as_columns_and_as_levels():
    data = frame(("store", "item"))
    by_columns = GroupWiseTransformer(["store", "item"], Centre()).fit(data.set_index("time"))
    by_levels = GroupWiseTransformer(["store", "item"], Centre()).fit(indexed(data, ["store", "item"]))
    for step in (by_columns, by_levels):
        assert list(step._transformer_dict) == [(1, "x"), (2, "x")]
        assert step._transformer_dict[(1, "x")].fit_columns_ == ["value"]
    assert by_columns.timeseries_id_levels == [1, 2]


def test_some_id_columns_missing_groups_by_levels():
    data = indexed(frame(("store", "item")), ["store", "item"])
    data["item"] = ["other"] * 8                 # one id as a column too, but not all of them
    step = GroupWiseTransformer(["store", "item"], Centre()).fit(data)
    assert list(step._transformer_dict) == [(1, "x"), (2, "x")]
    assert step._transformer_dict[(1, "x")].fit_columns_ == ["value", "item"]


def test_array_results_become_frames_with_group_labels():
    given = indexed(frame(), ["store"])
    step = GroupWiseTransformer(["store"], StandardScaler()).fit(given)
    out = step.transform(given)
    assert list(out.columns) == [0] and out.index.equals(pd.concat([given.xs(k, level=1, drop_level=False)
                                                                     for k in (1, 2)]).index)
    np.testing.assert_allclose(out[0].to_numpy(), np.tile(StandardScaler().fit_transform([[1], [2], [3], [4]]).ravel(), 2))


@pytest.mark.parametrize("prepare", ["unseen", "unfitted"])
def test_missing_series_raises_key_error(prepare):
    data = frame().set_index("time")
    step = GroupWiseTransformer(["store"], Centre())
    if prepare == "unseen":
        step.fit(data[data.store == 2])
    with pytest.raises(KeyError) as info:
        step.transform(data)
    message = info.value.args[0]
    assert message.startswith("GroupWiseTransformer: the series 1 was not met at fit")
    assert message.endswith("the step knows the series 2" if prepare == "unseen" else "the step holds no series yet; fit it first")


def test_inverse_moves_ids_into_the_index():
    data = frame().set_index("time")
    step = GroupWiseTransformer(["store"], Centre()).fit(data)
    back = step.inverse_transform(step.transform(data))
    assert back.index.nlevels == 2 and back.index.names == ["time", "store"]
    assert step._transformer_dict[1].inverse_columns_ == ["value"]
    expected = data.set_index("store", append=True).sort_index(level="store", sort_remaining=False)
    pd.testing.assert_frame_equal(back, expected)


def test_target_transform_copies_of_numeric_scaling():
    data = frame().set_index("time")[["store", "value"]]
    template = NumericalTransformation(method="minmax_scaler", is_target_transform=True)
    step = GroupWiseTransformer(timeseries_ids=["store"], transformer_class=template).fit(data)
    assert step._transformer_dict[1].features == []
    scaled = step.transform(indexed(frame(), ["store"])[["value"]])
    assert list(scaled.columns) == [0]
    np.testing.assert_allclose(scaled[0], [0.0, 1 / 3, 2 / 3, 1.0] * 2)
    back = step.inverse_transform(pd.DataFrame({"store": [2, 1], "value": [1.0, 0.0]},
                                               index=pd.to_datetime(["2024-02-01", "2024-02-02"])))
    assert back[0].tolist() == [1.0, 40.0]
    assert back.index.get_level_values(0).tolist() == list(pd.to_datetime(["2024-02-02", "2024-02-01"]))


def test_refit_keeps_copies_of_absent_series():
    data = frame().set_index("time")
    step = GroupWiseTransformer(["store"], Centre()).fit(data)
    kept = step._transformer_dict[2]
    step.fit(data[data.store == 1])
    assert step._transformer_dict[2] is kept


def test_failed_fit_keeps_earlier_copies():
    data = frame().set_index("time")
    step = GroupWiseTransformer(["store"], Centre())
    step.fit(data)
    old_second = step._transformer_dict[2]
    step.transformer_class = Centre(fail_on=1.0)
    with pytest.raises(ValueError, match="cannot fit"):
        step.fit(data)
    assert not hasattr(step._transformer_dict[1], "mean_")
    assert step._transformer_dict[2] is old_second


def test_rows_with_missing_ids_are_left_out():
    data = frame().set_index("time")
    data["store"] = data["store"].astype(float)
    data.iloc[0, data.columns.get_loc("store")] = np.nan
    step = GroupWiseTransformer(["store"], Centre()).fit(data)
    assert len(step.transform(data)) == 7
    assert len(step.inverse_transform(data)) == 7


def test_construction_empty_frames_and_stored_form():
    with pytest.raises(TypeError):
        GroupWiseTransformer()
    step = GroupWiseTransformer(["store", "item"], Pipeline([("centre", Centre())]))
    assert list(vars(step)) == ["transformer_class", "timeseries_ids", "_transformer_dict", "timeseries_id_levels"]
    assert orvalis.GroupWiseTransformer is GroupWiseTransformer
    assert set(step.get_params(deep=False)) == {"timeseries_ids", "transformer_class"}
    copy = clone(step)
    assert copy.timeseries_ids == ["store", "item"] and copy._transformer_dict == {}

    empty = frame(("store", "item")).iloc[:0].set_index("time")
    assert step.fit(empty) is step and step._transformer_dict == {}
    with pytest.raises(ValueError):
        step.transform(empty)

    data = frame(("store", "item")).set_index("time")
    step.fit(data)
    back = pickle.loads(pickle.dumps(step))
    assert list(back._transformer_dict) == [(1, "x"), (2, "x")]
    assert back.timeseries_id_levels == [1, 2]
    pd.testing.assert_frame_equal(back.transform(data), step.transform(data))
