"""The train/test split: repeatable, stratified for classification, retried plainly."""
import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

from app.modules.training.fit_bench import split_dataset

from .conftest import task_frame


def plain(X, y, fraction, stratify=None):
    return train_test_split(X, y, test_size=fraction, random_state=0, stratify=stratify)


def same(parts, expected):
    assert len(parts) == 4
    for got, want in zip(parts, expected):
        if isinstance(want, (pd.DataFrame, pd.Series)):
            assert got.index.tolist() == want.index.tolist()
            assert np.array_equal(np.asarray(got), np.asarray(want))
        else:
            assert np.array_equal(got, want)


@pytest.mark.parametrize("size, fraction", [(25, 0.25), ("20", 0.2), (25.9, 0.25)])
def test_split_is_repeatable_and_keeps_row_labels(size, fraction):
    frame = task_frame()
    X, y = frame[["qty", "amount"]], frame["price"]
    first = split_dataset(X, y, size, "regression")
    same(first, plain(X, y, fraction))
    same(split_dataset(X_data=X, Y_data=y, size=size, algo_type="regression"), first)
    assert sorted(first[0].index.tolist() + first[1].index.tolist()) == frame.index.tolist()
    assert first[0].index.tolist() == first[2].index.tolist()


@pytest.mark.parametrize("algo_type, stratified", [("classification", True), ("Classification", False),
                                                   ("regression", False)])
def test_only_the_exact_classification_word_stratifies(algo_type, stratified):
    frame = task_frame(n=80)
    X, y = frame[["qty", "amount"]], frame["label"]
    expected = plain(X, y, 0.25, y if stratified else None)
    same(split_dataset(X, y, 25, algo_type), expected)


def test_a_failed_first_attempt_falls_back_to_the_plain_split():
    frame = task_frame(n=40)
    X, y = frame[["qty", "amount"]], frame["label"].copy()
    y.iloc[0] = "single"  # one row of a class: stratification is impossible
    same(split_dataset(X, y, 25, "classification"), plain(X, y, 0.25))
    # Features that are not a pandas frame go to the GPU library, absent here.
    values = X.to_numpy()
    same(split_dataset(values, y.to_numpy(), 25, "classification"), plain(values, y.to_numpy(), 0.25))


@pytest.mark.parametrize("size, error", [("a quarter", ValueError), (None, TypeError)])
def test_a_size_that_is_no_whole_number_raises_at_once(size, error):
    frame = task_frame(n=10)
    with pytest.raises(error):
        split_dataset(frame[["qty"]], frame["price"], size, "regression")


def test_data_that_cannot_be_split_raise_the_retrys_error():
    frame = task_frame(n=1)
    with pytest.raises(ValueError, match="n_samples=1"):
        split_dataset(frame[["qty"]], frame["price"], 25, "regression")
