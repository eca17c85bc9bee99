"""Training and prediction hand a model its inputs in one column order: a model trained
here and stored predicts, through the prediction service, exactly what it predicts on the
hold-out rows prepared as in training, although the preparation step's own output columns
are not in name order (generated feature beside its sources, one-hot columns on the right)."""
import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline

from app.modules.training.fit_bench import TrainingUtilities
from modules.predict.infer_engine import PerformPrediction
from modules.readwritedata.artifact_io import write_object

from .conftest import FEATURES, LOG, task_frame, task_pipeline

# A model that reads its inputs by position instead of by name is a fault here.
pytestmark = pytest.mark.filterwarnings("error:X does not have valid feature names")


def network():
    from keras.wrappers.scikit_learn import KerasRegressor
    from tensorflow import keras

    def build():
        keras.utils.set_random_seed(0)
        model = keras.Sequential([keras.layers.Input(shape=(6,)), keras.layers.Dense(8, activation="relu"),
                                  keras.layers.Dense(1)])
        model.compile(loss="mse", optimizer="adam")
        return model

    return KerasRegressor(build_fn=build, verbose=0)


def xgboost_model():
    from xgboost import XGBRegressor
    return XGBRegressor(n_estimators=20, max_depth=3)


@pytest.mark.parametrize("model, algorithm, file_name, as_values", [
    (LinearRegression, "linear regression", "model.pkl", False),
    (xgboost_model, "xgboost regression", "model.pkl", True),
    (network, "artificial neural network regression", "model.h5", True),
], ids=["scikit-learn-frame", "xgboost-array", "network-array"])
def test_stored_model_predicts_the_holdout_rows_as_trained(tmp_path, model, algorithm, file_name, as_values):
    pipeline = task_pipeline(task_frame(random_state=1))
    prep_output = list(pipeline.named_steps["training_data_prep"].transform(task_frame(n=5, random_state=1)[sorted(FEATURES)]).columns)
    assert prep_output != sorted(prep_output)  # the case this test is about

    fresh = task_frame(n=80, random_state=2)
    t = TrainingUtilities(logger=LOG, dependent_var="price", independent_feature_list=FEATURES, test_size=25,
                          algo_type="regression", inverse_log_value=None, n_splits=2)
    out = t.refit_or_transform(pipeline, model(), "file", True, str(tmp_path), None, None,
                               [{"name": "epochs", "data": 3}, {"name": "batch_size", "data": 16}], algorithm,
                               df=fresh)
    fitted, X_holdout = out["model"], out["X_holdout"]
    assert list(X_holdout.columns) == sorted(X_holdout.columns)
    inputs = X_holdout if not as_values else X_holdout.to_numpy(dtype="float32" if file_name.endswith("h5") else None)
    # Rounded as float64: float32 outputs (XGBoost, Keras) come back as the numbers shown.
    expected = pd.DataFrame({"predicted_value": np.asarray(fitted.predict(inputs)).ravel().astype("float64")}).round(4)

    pipeline_path, model_path = str(tmp_path / "pipeline.pkl"), str(tmp_path / file_name)
    write_object(out["pipeline"], pipeline_path)
    write_object(fitted, model_path)
    service = PerformPrediction(LOG, "regression", pipeline_path, "price")
    rows = out["df"].loc[out["split_dict"]["holdout"]]
    prepared, dropped = service.transform_data(rows.copy(), FEATURES)
    assert not isinstance(prepared, str) and len(dropped) == 0
    result = service.predict(prepared.copy(), model_path)
    pd.testing.assert_frame_equal(result["predictions"], expected)


def dated_frame(n=80):
    frame = task_frame(n=n, random_state=3)
    frame["sold"] = pd.Timestamp("2022-01-01") + pd.to_timedelta(np.arange(n) * 97, unit="h")
    return frame


def generated_then_dated():
    """A generated feature, then date parts, then scaling: the first two change the frame
    they are given, and each checks that it sees the frame it was fitted on."""
    from orvalis import NumericalTransformation
    from orvalis.calendar_parts import DateTransformer
    from orvalis.combo_maker import AutoGenerateTransformer

    return Pipeline([
        ("auto_sum", AutoGenerateTransformer(LOG, {"taskType": "addition", "featureNames": ["qty", "amount"]})),
        ("date_component_generate", DateTransformer(LOG, {"featureNames": ["sold"]}, {"sold": ["quarter"]})),
        ("feature_scaling", NumericalTransformation(features=["amount"], method="minmax_scaler")),
    ])


@pytest.mark.parametrize("n_splits, fit_size", [(2, 1.0), (2, 0.5), (3, 1.0)])
def test_steps_that_change_their_frame_are_fitted_and_applied_on_fresh_frames(n_splits, fit_size):
    frame = dated_frame()
    before = frame.copy()
    features = ["sold", "qty", "amount"]
    pipeline = Pipeline([("training_data_prep", generated_then_dated())])
    t = TrainingUtilities(logger=LOG, dependent_var="price", independent_feature_list=features, test_size=25,
                          algo_type="regression", inverse_log_value=None, n_splits=n_splits, fit_size=fit_size)
    out = t.prepare_data_and_fit(frame, pipeline, LinearRegression(), "linear")
    pd.testing.assert_frame_equal(frame, before)

    prep = out["pipeline"].named_steps["training_data_prep"]
    train = frame.loc[out["split_dict"]["train"] + out["split_dict"].get("dev", [])]
    expected = prep.transform(train[sorted(features)].copy()).sort_index(axis=1)
    got = pd.concat([out["X_train"], out["X_dev"]]) if n_splits == 3 else out["X_train"]
    pd.testing.assert_frame_equal(got.loc[expected.index], expected)
    assert list(got.columns) == ["amount", "qty", "qty_addition_amount", "sold___quarter"]


def keras_regressor(wrapped, **settings):
    from keras.wrappers.scikit_learn import KerasRegressor
    from tensorflow import keras

    def build():
        keras.utils.set_random_seed(0)
        model = keras.Sequential([keras.layers.Input(shape=(2,)), keras.layers.Dense(1)])
        model.compile(loss="mse", optimizer="adam")
        return model

    return KerasRegressor(build_fn=build, **settings) if wrapped else build()


@pytest.mark.parametrize("wrapped, settings, params, shown", [
    (False, {}, [], False),
    (False, {}, [{"name": "verbose", "data": 2}], True),   # the chosen parameters ask for the epochs
    (True, {}, [], False),
    (True, {"verbose": 2}, [], True),                     # so does a wrapper built to show them
])
def test_a_network_fit_writes_its_epochs_only_when_asked(capfd, wrapped, settings, params, shown):
    t = TrainingUtilities(logger=LOG, dependent_var="price", independent_feature_list=["qty", "amount"], test_size=25,
                          algo_type="regression", inverse_log_value=None, n_splits=2)
    capfd.readouterr()
    t.prepare_data_and_fit(task_frame(n=40), Pipeline([("model_input", "passthrough")]),
                           keras_regressor(wrapped, **settings), "artificial neural network regression",
                           best_params=[{"name": "epochs", "data": 2}, {"name": "batch_size", "data": 8}] + params)
    assert ("Epoch 1/2" in capfd.readouterr().out) is shown
