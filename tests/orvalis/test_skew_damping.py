import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError

from orvalis.skew_damping import LogTransformation

NOT_FITTED = (
    "This LogTransformation instance is not fitted yet. \n"
    "        Call 'fit' with appropriate arguments before using this estimator."
)


def record(columns=("price",), shift=1):
    return {"scalarValue": shift, "logTransformationColumns": list(columns)}


@pytest.fixture
def prices():
    return pd.DataFrame(
        {"price": [0.0, 3.14159, 9.0], "unit_price": [1.0, 2.0, 3.0],
         "price_eur": [4.0, 5.0, 6.0], "qty": [7, 8, 9]},
        index=[10, 20, 30],
    )


@pytest.mark.parametrize(
    "entries, chosen",
    [
        (["price"], ["price", "unit_price", "price_eur"]),
        (["_eur", "qty"], ["price_eur", "qty"]),
        (["price", "price"], ["price", "unit_price", "price_eur"]),
        ([], []),
        ([""], ["price", "unit_price", "price_eur", "qty"]),
        (["PRICE"], []),
    ],
)
def test_fit_chooses_columns_by_prefix_or_suffix(prices, entries, chosen):
    step = LogTransformation(record(entries))
    assert step.fit(prices) is step
    assert step.input_features == chosen


def test_transform_maps_chosen_columns_in_place(prices):
    original = prices.copy()
    step = LogTransformation(record(["price"], shift=2)).fit(prices)
    out = step.transform(prices)
    assert out is prices
    chosen = ["price", "unit_price", "price_eur"]
    np.testing.assert_allclose(out[chosen].to_numpy(), np.log(original[chosen].to_numpy() + 2))
    pd.testing.assert_series_equal(out["qty"], original["qty"])
    assert list(out.columns) == list(original.columns) and list(out.index) == [10, 20, 30]


def test_no_chosen_column_leaves_frame_unchanged(prices):
    original = prices.copy()
    step = LogTransformation(record([])).fit(prices)
    pd.testing.assert_frame_equal(step.transform(prices), original)


def test_inverse_rounds_to_two_places_and_drops_rows_with_missing_values(prices):
    prices.loc[30, "qty"] = np.nan          # a missing value in a column that is not chosen
    prices.loc[20, "unit_price"] = -5.0     # shifted value below zero: NaN after the logarithm
    step = LogTransformation(record(["price"])).fit(prices)
    with np.errstate(invalid="ignore"):
        forward = step.transform(prices)
    back = step.inverse_transform(forward)
    assert back is prices
    assert list(back.index) == [10]
    assert back.loc[10, "price"] == 0.0 and back.loc[10, "unit_price"] == 1.0


def test_inverse_of_a_series_keeps_every_element():
    step = LogTransformation(record(), is_target_transform=True)
    with np.errstate(invalid="ignore", divide="ignore"):
        forward = step.transform(pd.Series([3.14159, -1.0, -2.0, np.nan], index=list("abcd")))
    back = step.inverse_transform(forward)
    assert list(back.index) == list("abcd")
    assert back["a"] == 3.14 and back["b"] == -1.0
    assert np.isnan(back["c"]) and np.isnan(back["d"])


@pytest.mark.parametrize("data", [pd.Series([1.0, 2.0]), np.array([[1.0, 2.0]]), None])
def test_fit_on_other_inputs_records_no_column(prices, data):
    step = LogTransformation(record()).fit(data)
    assert step.input_features == []
    original = prices.copy()
    pd.testing.assert_frame_equal(step.transform(prices), original)


def test_target_mode():
    step = LogTransformation({"scalarValue": 1}, is_target_transform=True)
    assert step.fit(pd.DataFrame({"price": [1.0]})) is step      # the record's columns are not read
    assert not hasattr(step, "input_features")
    target = pd.Series([0.0, np.e - 1], index=[4, 5], name="y")
    out = step.transform(target)
    assert out is not target and list(out.index) == [4, 5]
    np.testing.assert_allclose(out.to_numpy(), [0.0, 1.0])
    np.testing.assert_allclose(step.transform(np.array([0.0, 1.0])), np.log([1.0, 2.0]))
    for method in (step.transform, step.inverse_transform):
        with pytest.raises(AttributeError, match="input_features"):
            method(pd.DataFrame({"price": [1.0]}))


def test_empty_record_is_not_fitted_and_record_swaps(prices):
    step = LogTransformation(record(["qty"], shift=1))
    step.skew_damping_obj = {"scalarValue": 5, "logTransformationColumns": ["unit"]}
    step.fit(prices)
    assert step.input_features == ["unit_price"] and step.scalar_value == 1
    step.skew_damping_obj = {}
    with pytest.raises(NotFittedError) as info:
        step.transform(prices)
    assert str(info.value) == NOT_FITTED and len(NOT_FITTED) == 126


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: LogTransformation({"logTransformationColumns": []}), KeyError),
        (lambda: LogTransformation(["not", "a", "map"]), TypeError),
        (lambda: LogTransformation({"scalarValue": 1}).fit(pd.DataFrame({"a": [1]})), KeyError),
        (lambda: LogTransformation(record([3])).fit(pd.DataFrame({"a": [1]})), TypeError),
        (lambda: LogTransformation(record()).fit(pd.DataFrame({0: [1]})), AttributeError),
        (lambda: LogTransformation(record()).transform(pd.DataFrame({"a": [1]})), AttributeError),
    ],
)
def test_errors(make, error):
    with pytest.raises(error):
        make()


@pytest.mark.parametrize("change, error", [({"drop": "price_eur"}, KeyError), ({"text": "unit_price"}, TypeError)])
def test_failed_mapping_leaves_frame_unchanged(prices, change, error):
    step = LogTransformation(record()).fit(prices)
    if "drop" in change:
        prices = prices.drop(columns=change["drop"])
    else:
        prices[change["text"]] = ["a", "b", "c"]
    original = prices.copy()
    with pytest.raises(error):
        step.transform(prices)
    pd.testing.assert_frame_equal(prices, original)


def test_data_argument_is_optional():
    step = LogTransformation(record())
    assert step.fit() is step and step.input_features == []
    # No data: the mapping itself fails, not the call.
    for method in (step.transform, step.inverse_transform):
        with pytest.raises(TypeError) as info:
            method()
        assert "required positional argument" not in str(info.value)


def test_fit_transform_ignores_fit_params_and_pickles(prices):
    step = LogTransformation(record())
    out = step.fit_transform(prices.copy(), sample_weight=np.ones(3))
    back = pickle.loads(pickle.dumps(step))
    assert type(back) is LogTransformation
    assert vars(back) == vars(step)
    pd.testing.assert_frame_equal(back.transform(prices.copy()), out)
    assert step.get_params() == {"skew_damping_obj": step.skew_damping_obj, "is_target_transform": False}
    assert step.get_params()["skew_damping_obj"] is step.skew_damping_obj
