"""Wrapping a step for multi-series data, and one series' rows out of a multi-indexed frame."""
import numpy as np
import pandas as pd
import pytest
from sklearn.pipeline import Pipeline

from modules.predict.flow_aids import get_sliced_multi_index_df, groupwise_validation
from orvalis import GroupWiseTransformer

from .task_pipelines import series_frame, series_preparation


@pytest.mark.parametrize("ids", [None, [], "", False, 0])
def test_no_series_ids_give_the_step_itself(ids):
    step = series_preparation()
    assert groupwise_validation(ids, step) is step
    assert groupwise_validation(timeseries_ids=ids) is None
    assert groupwise_validation() is None


@pytest.mark.parametrize("ids, levels", [(["store"], [1]), (["store", "region"], [1, 2]), ("none", [1, 2, 3, 4])])
def test_series_ids_give_a_new_unfitted_wrapper(ids, levels):
    step = series_preparation()
    wrapped = groupwise_validation(transformer_class=step, timeseries_ids=ids)
    assert type(wrapped) is GroupWiseTransformer
    assert wrapped.transformer_class is step and wrapped.timeseries_ids is ids
    assert wrapped._transformer_dict == {} and wrapped.timeseries_id_levels == levels
    assert groupwise_validation(ids, step) is not wrapped


def test_wrapped_preparation_fits_one_copy_per_series():
    frame = series_frame().set_index(["when", "store"])
    wrapped = groupwise_validation(["store"], series_preparation())
    out = wrapped.fit_transform(frame.copy())
    assert list(wrapped._transformer_dict) == ["a", "b"]
    assert out.columns.tolist() == ["sales", "sales_addition_promo"]
    for key in ["a", "b"]:
        rows = frame.xs(key, level="store")
        scaled = out.xs(key, level="store")["sales"]
        np.testing.assert_allclose(scaled, (rows.sales - rows.sales.mean()) / rows.sales.std(ddof=0))


def test_true_ids_without_a_length_fail():
    with pytest.raises(TypeError):
        groupwise_validation(True, series_preparation())


def multi_indexed(ids=("store",)):
    frame = series_frame()
    if len(ids) == 2:
        frame["region"] = np.where(frame.index % 4 < 2, "east", "west")
    return frame.set_index(["when", *ids])


@pytest.mark.parametrize(
    "ids, key",
    [(("store",), "b"), (("store", "region"), ("a", "west")), (("store", "region"), ("b", "east"))],
)
def test_one_series_indexed_by_time(ids, key):
    frame = multi_indexed(ids)
    before = frame.copy()
    out = get_sliced_multi_index_df(frame, key, 0)
    flat = frame.reset_index()
    keys = flat[list(ids)].apply(tuple, axis=1) if len(ids) == 2 else flat[ids[0]]
    expected = flat[keys == key].set_index("when")[frame.columns]
    pd.testing.assert_frame_equal(out, expected)
    assert out.index.name == "when" and out.index.is_monotonic_increasing
    pd.testing.assert_frame_equal(frame, before)


def test_a_series_of_one_row_is_a_one_row_frame():
    frame = multi_indexed()
    frame = frame[~((frame.index.get_level_values("store") == "b") & (frame.index.get_level_values("when") > "2022-03-01"))]
    out = get_sliced_multi_index_df(data_frame=frame, index_grp="b", ignore_level=0)
    assert isinstance(out, pd.DataFrame) and out.shape == (1, 2)
    assert out.index.tolist() == [pd.Timestamp("2022-03-01")] and out.index.name == "when"
    assert out.columns.tolist() == ["sales", "promo"]


def test_without_a_level_the_selection_comes_as_the_library_gives_it():
    frame = multi_indexed()
    day = pd.Timestamp("2022-03-05")
    pd.testing.assert_frame_equal(get_sliced_multi_index_df(frame, day), frame.loc[day])
    pd.testing.assert_series_equal(get_sliced_multi_index_df(frame, (day, "a")), frame.loc[(day, "a")])


def test_unknown_keys_and_levels_raise():
    frame = multi_indexed()
    with pytest.raises(KeyError):
        get_sliced_multi_index_df(frame, "zz", 0)
    with pytest.raises((IndexError, KeyError)):
        get_sliced_multi_index_df(frame, "a", 5)


def test_module_under_both_names_with_the_standard_logging_module_as_logger():
    import logging
    import pickle

    import app.modules.predict.flow_aids as own
    import modules.predict.flow_aids as short

    assert own is short and own.logger is logging
    for function in (short.get_sliced_multi_index_df, short.groupwise_validation, short.filter_pipeline):
        assert pickle.loads(pickle.dumps(function)) is function
