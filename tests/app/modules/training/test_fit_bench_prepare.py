"""Preparation and fit: splits, sampling, the preparation step and the model's fit."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.linear_model import LinearRegression, LogisticRegression, PassiveAggressiveClassifier
from sklearn.model_selection import train_test_split
from sklearn.pipeline import Pipeline

from app.modules.training import fit_bench
from app.modules.training.fit_bench import TrainingUtilities

from .conftest import FEATURES, LOG, preparation, task_frame

BANNER = "**************** {} ****************"
KEYS = ["unique_target_values", "X_train", "y_train", "X_holdout", "y_holdout", "X_dev", "y_dev", "split_dict",
        "pipeline", "model", "df"]


class Recording(BaseEstimator, TransformerMixin):
    """A preparation step that notes the rows it was fitted on; it returns a plain array
    when asked to, as a step without frame output does."""

    def __init__(self, as_array=False):
        self.as_array = as_array

    def fit(self, X, y=None):
        self.fit_index_ = list(X.index)
        self.fit_columns_ = list(X.columns)
        self.fits_ = getattr(self, "fits_", 0) + 1
        return self

    def transform(self, X):
        return X.to_numpy(dtype=float) if self.as_array else X.copy()


def recording_pipeline(as_array=False):
    return Pipeline([("model_input", Recording()), ("training_data_prep", Pipeline([("rec", Recording(as_array))]))])


def utilities(**changes):
    settings = dict(logger=LOG, dependent_var="price", independent_feature_list=["qty", "amount"], test_size=25,
                    algo_type="regression", inverse_log_value=None)
    settings.update(changes)
    return TrainingUtilities(**settings)


def banners(caplog):
    return [r.getMessage() for r in caplog.records if r.getMessage().startswith("*" * 16)]


@pytest.fixture(autouse=True)
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOG.name)


def test_two_way_split_transforms_train_and_holdout(caplog):
    frame = task_frame()
    before = frame.copy()
    pipeline, model = Pipeline([("training_data_prep", preparation())]), LinearRegression()
    prep = pipeline.steps[-1][1]
    out = utilities(n_splits=2, independent_feature_list=FEATURES).prepare_data_and_fit(
        frame, pipeline, model, "Linear Regression")
    assert list(out) == KEYS
    assert out["df"] is frame and out["pipeline"] is pipeline and out["model"] is model
    pd.testing.assert_frame_equal(frame, before)
    assert pipeline.steps[-1] == ("training_data_prep", prep)
    X_train, _, y_train, y_holdout = train_test_split(frame[FEATURES], frame["price"], test_size=0.25, random_state=0)
    assert out["split_dict"] == {"train": X_train.index.tolist(), "holdout": y_holdout.index.tolist()}
    assert out["X_dev"] is None and out["y_dev"] is None
    assert out["unique_target_values"] == list(frame["price"].unique())
    # Both parts come out of the preparation step with their columns in name order.
    expected_columns = ["amount", "qty", "qty_addition_amount", "shop___east", "shop___north", "shop___south"]
    for part in ("X_train", "X_holdout"):
        assert sorted(out[part].columns) == list(out[part].columns)
    assert set(out["X_train"].columns) == set(expected_columns)
    assert out["X_holdout"].index.tolist() == y_holdout.index.tolist()
    assert list(model.feature_names_in_) == list(out["X_train"].columns)
    assert banners(caplog) == [BANNER.format(w) for w in ("Train-Test Split Completed",
                                                          "Data Transformation Completed",
                                                          "Model Fitting Completed")]


@pytest.mark.parametrize("method, dev_recorded, sampled, sampling_banners", [
    ("none", True, False, 1), (None, True, False, 1), ("None", True, False, 2), ("oversampling", False, True, 2)])
def test_three_way_split_and_sampling(caplog, method, dev_recorded, sampled, sampling_banners):
    frame = task_frame(n=80)
    pipeline = recording_pipeline()
    out = utilities(algo_type="classification", dependent_var="label", sampling_method=method).prepare_data_and_fit(
        frame, pipeline, LogisticRegression(), "logistic regression")
    first_train, holdout, _, _ = train_test_split(frame[["amount", "qty"]], frame["label"], test_size=0.25,
                                                  random_state=0, stratify=frame["label"])
    split = out["split_dict"]
    assert split["holdout"] == holdout.index.tolist()
    assert out["X_holdout"].index.tolist() == holdout.index.tolist()
    assert list(out["X_holdout"].columns) == ["amount", "qty"]  # the hold-out rows stay as split
    counts = out["y_train"].value_counts()
    if dev_recorded:
        assert list(split) == ["train", "holdout", "dev"]
        assert sorted(split["train"] + split["dev"]) == sorted(first_train.index.tolist())
        assert split["dev"] == out["X_dev"].index.tolist() and len(split["dev"]) == 12
    else:
        assert list(split) == ["train", "holdout"] and split["train"] == first_train.index.tolist()
    if sampled:
        assert counts.min() >= counts.max() - 2  # balanced before the development rows were taken
    words = [m for m in banners(caplog) if "Sampling" in m]
    assert len(words) == sampling_banners


def test_multi_label_target_never_samples():
    frame = task_frame(n=40)
    frame["tags"] = np.resize(["a,b", "b", " c", "category", "cat"], len(frame))
    out = utilities(dependent_var="tags", is_multi_label=True, n_splits=2, sampling_method="oversampling"
                    ).prepare_data_and_fit(frame, Pipeline([("m", Recording())]), LinearRegression(), "linear")
    assert out["unique_target_values"] == ["a", "b", "c", "cat", "category"]
    target = pd.concat([out["y_train"], out["y_holdout"]]).loc[frame.index]
    assert list(target.columns) == ["a", "b", "c", "cat", "category"]
    rows = dict(zip(frame["tags"], target.to_dict("records")))
    assert rows["a,b"] == {"a": True, "b": True, "c": False, "cat": False, "category": False}
    # A plain substring test: "category" holds the labels a, c and cat as well.
    assert rows["category"] == {"a": True, "b": False, "c": True, "cat": True, "category": True}
    assert len(out["X_train"]) == 30


@pytest.mark.parametrize("shift", [0, 1.5])
def test_log_target(shift):
    frame = task_frame()
    out = utilities(inverse_log_value=shift, n_splits=2).prepare_data_and_fit(
        frame, Pipeline([("m", Recording())]), LinearRegression(), "linear")
    assert out["unique_target_values"] == list(frame["price"].unique())
    np.testing.assert_allclose(out["y_train"], np.log(frame["price"].loc[out["y_train"].index] + shift))


def test_fit_size_and_transform_mode():
    frame = task_frame(n=80)
    pipeline = recording_pipeline()
    t = utilities(fit_size=0.5, n_splits=2)
    out = t.prepare_data_and_fit(frame, pipeline, LinearRegression(), "linear")
    step = pipeline.named_steps["training_data_prep"].steps[0][1]
    train = out["split_dict"]["train"]
    assert len(step.fit_index_) == 30 and set(step.fit_index_) <= set(train)
    assert step.fit_columns_ == ["amount", "qty"]  # the step sees the features in name order
    first = list(step.fit_index_)
    again = utilities(fit_size=0.5, n_splits=2).prepare_data_and_fit(frame, pipeline, LinearRegression(), "linear")
    assert step.fit_index_ == first
    fits = step.fits_
    model = LinearRegression()
    utilities(n_splits=2).prepare_data_and_fit(frame, pipeline, model, "linear", to_fit=False)
    assert step.fits_ == fits and hasattr(model, "coef_")
    assert again["split_dict"] == out["split_dict"]


@pytest.mark.parametrize("n_splits", [2, 3])
def test_array_output_keeps_the_row_labels(n_splits):
    frame = task_frame(n=80)
    out = utilities(n_splits=n_splits).prepare_data_and_fit(frame, recording_pipeline(as_array=True),
                                                           LinearRegression(), "linear")
    assert list(out["X_train"].columns) == ["amount", "qty"]
    assert out["X_train"].index.tolist() == out["y_train"].index.tolist()
    assert out["X_holdout"].index.tolist() == out["y_holdout"].index.tolist()
    for key, labels in out["split_dict"].items():
        assert set(labels) <= set(frame.index), key
    np.testing.assert_array_equal(out["X_train"].to_numpy(), frame.loc[out["X_train"].index, ["amount", "qty"]])


def test_model_setup_incremental_classifier_gets_its_classes():
    frame = task_frame(n=80)
    model = PassiveAggressiveClassifier(class_weight="balanced", random_state=5)
    out = utilities(dependent_var="label", algo_type="classification", n_splits=2).prepare_data_and_fit(
        frame, recording_pipeline(), model, "Passive Aggressive Classifier-sgd")
    assert out["model"] is model and model.class_weight is None and model.random_state == 0
    assert list(model.classes_) == ["high", "low"] and model.n_iter_ == 1  # one incremental pass
    full = PassiveAggressiveClassifier()
    utilities(dependent_var="label", algo_type="classification", n_splits=2, partial_fit=False
              ).prepare_data_and_fit(frame, recording_pipeline(), full, "passive")
    assert full.n_iter_ > 1


def test_xgboost_fits_on_plain_values():
    xgboost = pytest.importorskip("xgboost")
    frame = task_frame(n=80)
    frame["label"] = (frame["label"] == "high").astype(int)
    model = xgboost.XGBClassifier(n_estimators=5, max_depth=2, random_state=3)
    out = utilities(dependent_var="label", algo_type="classification", n_splits=2).prepare_data_and_fit(
        frame, recording_pipeline(), model, "XGBOOST CLASSIFICATION-gpu")
    assert out["model"] is model and model.random_state == 0
    assert model.get_booster().feature_names is None  # fitted on an array, not on the frame
    assert model.n_features_in_ == 2


def network(outputs):
    from tensorflow import keras
    keras.utils.set_random_seed(0)
    model = keras.Sequential([keras.layers.Input(shape=(2,)), keras.layers.Dense(4, activation="relu"),
                              keras.layers.Dense(outputs, activation="softmax" if outputs > 1 else "sigmoid")])
    model.compile(loss="categorical_crossentropy" if outputs > 1 else "binary_crossentropy", optimizer="adam")
    return model


@pytest.mark.parametrize("classes", [2, 3])
def test_network_classification_encodes_the_target(classes):
    frame = task_frame(n=60)
    if classes == 3:
        frame["label"] = np.resize(["x", "y", "z"], len(frame))
    model = network(classes if classes > 2 else 1)
    params = [{"name": "epochs", "data": 50}, {"name": "batch_size", "data": 8}, {"name": "epochs", "data": 2}]
    out = utilities(dependent_var="label", algo_type="classification", n_splits=2).prepare_data_and_fit(
        frame, recording_pipeline(), model, "Artificial Neural Network Classification", best_params=params)
    assert out["model"] is model  # the network itself, not its training history
    assert len(model.history.history["loss"]) == 2
    assert out["y_train"].isin(frame["label"]).all()  # the record keeps the raw target


@pytest.mark.parametrize("best_params", [None, []])
def test_network_fit_needs_its_epochs(best_params):
    with pytest.raises(KeyError, match="epochs"):
        utilities(n_splits=2).prepare_data_and_fit(task_frame(), recording_pipeline(), network(1),
                                                   "artificial neural network regression", best_params=best_params)


def test_an_import_failure_inside_the_sampler_is_a_warning(monkeypatch, caplog):
    from app.modules.training import imbalance_dataset_sampling

    def failing(self, X, y, sampling_percentage, sampling_method):
        raise ModuleNotFoundError("No module named 'imblearn'")

    monkeypatch.setattr(imbalance_dataset_sampling.Sampling, "perform_sampling", failing)
    frame = task_frame(n=80)
    out = utilities(dependent_var="label", algo_type="classification", n_splits=2,
                    sampling_method="undersampling").prepare_data_and_fit(
        frame, recording_pipeline(), LogisticRegression(), "logistic")
    assert len(out["X_train"]) == 60
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == ["Sampling was skipped: No module named 'imblearn'"]


def test_failures_reach_the_caller_after_what_was_already_changed():
    frame = task_frame()
    pipeline = recording_pipeline()
    model = LinearRegression()
    model.random_state = 7

    def broken_fit(X, y):
        raise RuntimeError("fit broke")

    model.fit = broken_fit
    with pytest.raises(RuntimeError, match="fit broke"):
        utilities(n_splits=2).prepare_data_and_fit(frame, pipeline, model, "linear")
    assert model.random_state == 0 and pipeline.named_steps["training_data_prep"].steps[0][1].fits_ == 1
    with pytest.raises(KeyError):
        utilities(n_splits=2, dependent_var="nope").prepare_data_and_fit(frame, pipeline, LinearRegression(), "x")
    with pytest.raises(KeyError, match="data"):
        utilities(n_splits=2).prepare_data_and_fit(frame, pipeline, LinearRegression(), "x", best_params=[{"name": 1}])
