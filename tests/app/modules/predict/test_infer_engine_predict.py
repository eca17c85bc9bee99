"""Predicting prepared rows: scikit-learn, XGBoost and Keras models read from the object
store or handed in, the GPU routes with stand-in objects, rounding, and failure records."""
import json
import logging
import sys
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LinearRegression, LogisticRegression

from modules.readwritedata.artifact_io import write_object

from .conftest import LOG

PREFIX = "prediction_probability_class__"
RNG = np.random.RandomState(1)
# Columns b, c, a: the model is fitted on them in name order (a, b, c).
ROWS = pd.DataFrame(RNG.rand(40, 3), columns=["b", "c", "a"]).assign(target=0)
X_SORTED = ROWS[["a", "b", "c"]].values
Y_BIN = np.where(X_SORTED[:, 0] + X_SORTED[:, 1] > 1, "yes", "no")
Y_MULTI = (X_SORTED > 0.5).astype(int)
Y_REG = X_SORTED @ np.array([1.23456, -2.0, 0.5])


def engine(algo="classification"):
    return ie_module().PerformPrediction(LOG, algo, None, "target")


def ie_module():
    import modules.predict.infer_engine as module

    return module


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.WARNING, logger=LOG.name)
    return lambda: [(r.levelname, r.getMessage(), bool(r.exc_info)) for r in caplog.records if r.name == LOG.name]


def store(tmp_path, model, name):
    path = str(tmp_path / name)
    write_object(model, path)
    return path


def test_classifier_with_probabilities_from_a_stored_model(tmp_path):
    model = LogisticRegression().fit(X_SORTED, Y_BIN)
    frame = ROWS.copy()
    result = engine().predict(frame, store(tmp_path, model, "model.pkl"), class_names=["yes", "no"])
    assert list(result) == ["probabilities", "predictions"]
    assert list(frame.columns) == ["a", "b", "c"]  # sorted in place, target dropped
    assert list(result["predictions"].columns) == ["predicted_value"]
    assert list(result["predictions"].predicted_value) == list(model.predict(X_SORTED))
    probabilities = result["probabilities"]
    assert list(probabilities.columns) == [PREFIX + "no", PREFIX + "yes"]
    np.testing.assert_array_equal(probabilities.values, np.round(model.predict_proba(X_SORTED), 4))


def test_multi_label_classifier(tmp_path):
    model = RandomForestClassifier(n_estimators=5, random_state=0).fit(X_SORTED, Y_MULTI)
    path = store(tmp_path, model, "model.sav")
    result = engine().predict(ROWS.copy(), path, class_names=["q", "p", "r"], is_multilabel=True)
    predictions, probabilities = result["predictions"], result["probabilities"]
    assert list(predictions.columns) == ["p", "q", "r"]
    np.testing.assert_array_equal(predictions.values, model.predict(X_SORTED))
    assert list(probabilities.columns) == [PREFIX + c for c in "pqr"]
    expected = np.column_stack([p[:, 1] for p in model.predict_proba(X_SORTED)])
    np.testing.assert_array_equal(probabilities.values, np.round(expected, 4))


def test_xgboost_classifier(tmp_path):
    xgboost = pytest.importorskip("xgboost")
    y = (Y_BIN == "yes").astype(int)
    model = xgboost.XGBClassifier(n_estimators=5, max_depth=2).fit(X_SORTED, y)
    result = engine().predict(ROWS.copy(), store(tmp_path, model, "xgb.pkl"), class_names=[1, 0])
    assert list(result["predictions"].predicted_value) == list(model.predict(X_SORTED))
    assert list(result["probabilities"].columns) == [PREFIX + "0", PREFIX + "1"]


@pytest.mark.parametrize(
    "algo, multilabel",
    [("regression", False), ("Classification", False), ("regression", True)],
)
def test_regression_is_rounded_and_has_no_probabilities(tmp_path, algo, multilabel):
    model = LinearRegression().fit(X_SORTED, Y_REG)
    result = engine(algo).predict(ROWS.copy(), store(tmp_path, model, "model.pkl"), is_multilabel=multilabel)
    expected = np.round(model.predict(X_SORTED), 4)
    assert result["probabilities"] is None
    if multilabel:  # the model's rounded output itself
        np.testing.assert_array_equal(result["predictions"], expected)
    else:
        np.testing.assert_array_equal(result["predictions"].predicted_value.values, expected)


class Float32Model:
    """A model whose outputs are float32, as XGBoost's and Keras's are."""

    def __init__(self, values, probabilities=None):
        self.values, self.probabilities = values, probabilities

    def predict(self, X):
        return np.asarray(self.values, dtype="float32")

    def predict_proba(self, X):
        return np.asarray(self.probabilities, dtype="float32")


def shown_decimals(values):
    """The decimals each value shows once it went through JSON."""
    return {len(repr(v).split(".")[-1]) for v in json.loads(json.dumps(list(values)))}


@pytest.mark.parametrize("algo, multilabel, class_names", [
    ("regression", False, None),
    ("classification", False, [0.25, 1.6]),
    ("classification", True, ["p", "q"]),
    ("regression", True, None),                # the model's rounded output itself
])
def test_float32_outputs_are_rounded_as_float64(tmp_path, algo, multilabel, class_names):
    n = len(ROWS)
    two_columns = multilabel and algo == "classification"
    values = [[1.6, 3.5232]] * n if two_columns else [1.6, 3.5232] * (n // 2)
    model = Float32Model(values, [[0.4, 0.6], [0.12345, 0.87655]] * (n // 2))
    result = engine(algo).predict(ROWS.copy(), str(tmp_path / "m.pkl"), model=model, class_names=class_names,
                                  is_multilabel=multilabel)
    predictions = np.asarray(result["predictions"]).ravel().tolist()
    assert predictions[:2] == [1.6, 3.5232] and json.dumps(predictions[:2]) == "[1.6, 3.5232]"
    assert shown_decimals(predictions) <= {1, 4}
    if class_names:
        probabilities = result["probabilities"]
        assert (probabilities.dtypes == np.float64).all()
        # float32 0.12345 lies just above the half: 0.1235 as float64, not float32's 0.12349999...
        assert probabilities.iloc[1].tolist() == [0.1235, 0.8766]
        assert json.dumps(probabilities.to_dict(orient="records")[:2]) == json.dumps(
            [{c: v for c, v in zip(probabilities.columns, row)} for row in [[0.4, 0.6], [0.1235, 0.8766]]])


def test_xgboost_values_are_rounded_as_shown(tmp_path):
    xgboost = pytest.importorskip("xgboost")
    model = xgboost.XGBRegressor(n_estimators=5, max_depth=2).fit(X_SORTED, Y_REG)
    assert model.predict(X_SORTED).dtype == np.float32
    result = engine("regression").predict(ROWS.copy(), str(tmp_path / "xgb.pkl"), model=model)
    got = result["predictions"].predicted_value
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got.values, np.round(model.predict(X_SORTED).astype("float64"), 4))
    assert max(shown_decimals(got.tolist())) <= 4


# --------------------------------------------------------------------------------------
# Keras networks stored as ".h5"

class Holder:
    def __init__(self, model):
        self.model = model


@pytest.fixture(scope="module")
def networks(tmp_path_factory):
    tf = pytest.importorskip("tensorflow")
    tf.keras.utils.set_random_seed(0)
    folder = tmp_path_factory.mktemp("networks")

    def network(outputs, activation, y, loss):
        net = tf.keras.Sequential([tf.keras.layers.Input(shape=(3,)), tf.keras.layers.Dense(6, activation="relu"),
                                   tf.keras.layers.Dense(outputs, activation=activation)])
        net.compile(optimizer="adam", loss=loss)
        net.fit(X_SORTED, y, epochs=3, verbose=0)
        return net

    nets = {
        "binary": network(1, "sigmoid", (Y_BIN == "yes").astype(int), "binary_crossentropy"),
        "three": network(3, "softmax", X_SORTED.argmax(axis=1), "sparse_categorical_crossentropy"),
        "regression": network(1, None, Y_REG, "mse"),
    }
    paths = {}
    for key, net in nets.items():
        paths[key] = str(folder / f"{key}.h5")
        write_object(Holder(net), paths[key])
    return nets, paths


def test_keras_binary_network_classes_and_two_probabilities(networks):
    nets, paths = networks
    p = nets["binary"].predict(X_SORTED, verbose=0).ravel()
    result = engine().predict(ROWS.copy(), paths["binary"], class_names=["yes", "no"])
    assert list(result["predictions"].predicted_value) == list(np.where(p >= 0.5, "yes", "no"))
    probabilities = result["probabilities"]
    assert list(probabilities.columns) == [PREFIX + "no", PREFIX + "yes"]
    np.testing.assert_allclose(probabilities.values, np.column_stack([1 - p, p]), atol=2e-4)


def test_keras_network_of_several_outputs_maps_positions_to_sorted_names(networks):
    nets, paths = networks
    outputs = nets["three"].predict(X_SORTED, verbose=0)
    result = engine().predict(ROWS.copy(), paths["three"], class_names=["b", "a", "c"])
    assert list(result["predictions"].predicted_value) == list(np.array(["a", "b", "c"])[outputs.argmax(axis=1)])
    np.testing.assert_allclose(result["probabilities"].values, outputs, atol=2e-4)
    assert list(result["probabilities"].columns) == [PREFIX + c for c in "abc"]


def test_keras_multi_label_network_gives_a_mark_per_class(networks):
    nets, paths = networks
    outputs = nets["three"].predict(X_SORTED, verbose=0)
    result = engine().predict(ROWS.copy(), paths["three"], class_names=["z", "x", "y"], is_multilabel=True)
    assert list(result["predictions"].columns) == ["x", "y", "z"]
    np.testing.assert_array_equal(result["predictions"].values, (outputs >= 0.5).astype(int))
    assert list(result["probabilities"].columns) == [PREFIX + c for c in "xyz"]


@pytest.mark.parametrize("path, keras", [("net.h5", True), ("neth5", True), ("net.H5", False)])
def test_the_path_ending_selects_the_keras_handling(networks, path, keras):
    nets, _ = networks
    result = engine("regression").predict(ROWS.copy(), path, model=nets["regression"])
    expected = np.round(nets["regression"].predict(X_SORTED.astype("float32"), verbose=0).ravel(), 4)
    assert len(result["predictions"]) == len(ROWS)
    np.testing.assert_allclose(result["predictions"].predicted_value.values, expected, atol=2e-4)
    classified = engine().predict(ROWS.copy(), path, model=nets["binary"], class_names=["no", "yes"])
    # Without the Keras handling a bare network has no probability operation.
    assert (classified["probabilities"] is not None) == keras


# --------------------------------------------------------------------------------------
# GPU routes, with stand-ins of the same shape as the GPU objects

class GpuFrame:
    def __init__(self, frame):
        self.frame = frame

    def to_pandas(self):
        return self.frame

    @property
    def values(self):
        return self.frame.values


class DeviceArray:
    def __init__(self, values):
        self.data = np.asarray(values)

    def to_host(self):
        return self.data


@pytest.fixture
def cudf(monkeypatch):
    module = types.ModuleType("cudf")
    module.from_pandas = GpuFrame
    module.DataFrame = lambda data: GpuFrame(pd.DataFrame(data.to_host()))
    monkeypatch.setitem(sys.modules, "cudf", module)
    return module


class LastStep:
    def predict(self, X, convert_dtype=False):
        assert isinstance(X, GpuFrame) and convert_dtype is True
        return GpuFrame(pd.Series((X.frame["a"] > 0.5).astype(int).values, name="raw"))


class RapidPipeline:
    def __init__(self, le, fails=False):
        self.named_steps = {"scale": object(), "model": LastStep()}
        self.le = le
        self.fails = fails

    def __y_inverse_transform(self, y):
        if self.fails:
            raise ValueError("unknown labels")
        return GpuFrame(y.to_pandas().map({0: "low", 1: "high"}))


class GpuModel:
    def predict(self, X, convert_dtype=False):
        assert isinstance(X, pd.DataFrame) and convert_dtype is True
        return DeviceArray(X["a"].values * 2)


@pytest.mark.parametrize(
    "le, fails, expected, warned",
    [(["fitted"], False, "inverse", False), ([], False, "raw", False), (["fitted"], True, "raw", True)],
)
def test_gpu_pipeline_predicts_with_its_last_step(cudf, records, le, fails, expected, warned):
    raw = (ROWS["a"] > 0.5).astype(int)
    want = raw.map({0: "low", 1: "high"}) if expected == "inverse" else raw
    result = engine().predict(ROWS.copy(), "pipe.pickle", model=RapidPipeline(le, fails), class_names=["low", "high"])
    assert list(result["predictions"].predicted_value) == list(want)
    assert result["probabilities"] is None
    warning = "PerformPrediction: Could not undo the label encoding of the predictions - unknown labels"
    assert records() == ([("WARNING", warning, False)] if warned else [])


def test_gpu_model_output_comes_back_to_host_form(cudf):
    result = engine("regression").predict(ROWS.copy(), "gpu.pickle", model=GpuModel())
    np.testing.assert_array_equal(result["predictions"].predicted_value.values, np.round(ROWS["a"].values * 2, 4))


def test_type_cast_data(cudf, monkeypatch):
    cls = ie_module().PerformPrediction
    frame, gpu, series = ROWS.copy(), GpuFrame(ROWS), ROWS["a"]
    assert cls.type_cast_data(gpu) is gpu
    assert isinstance(cls.type_cast_data(frame), GpuFrame) and cls.type_cast_data(frame).frame is frame
    made = cls.type_cast_data(DeviceArray([[1.0, 2.0]]), "prediction")
    assert made.frame.values.tolist() == [[1.0, 2.0]]
    assert cls.type_cast_data(gpu, _for="after_prediction") is ROWS
    back = engine().type_cast_data(DeviceArray([1, 2]), "after_prediction", name="value")
    assert back.tolist() == [1, 2] and back.name == "value"
    assert cls.type_cast_data(DeviceArray([1]), "after_prediction").name is None
    for data in (series, X_SORTED):
        assert cls.type_cast_data(data, "after_prediction") is data
    assert cls.type_cast_data(frame, "elsewhere") is frame
    # Into GPU form, a series stays as it is without the GPU library.
    monkeypatch.setitem(sys.modules, "cudf", None)
    assert cls.type_cast_data(series) is series
    with pytest.raises(ImportError):
        cls.type_cast_data(frame)


# --------------------------------------------------------------------------------------
# Failures

def test_failures_give_none_with_one_record(tmp_path, records, monkeypatch):
    old = tmp_path / "old.pkl"
    old.write_bytes(b"cno_such_module_anywhere\nThing\n.")
    assert engine().predict(ROWS.copy(), str(old), class_names=["a"]) is None
    level, message, traced = records()[-1]
    assert (level, traced) == ("ERROR", True)
    assert message.startswith("PerformPrediction: Exception while predicting - ")

    model = LogisticRegression().fit(X_SORTED, Y_BIN)
    assert engine().predict(ROWS.copy(), "m.pkl", model=model) is None  # no class names
    assert records()[-1][1].startswith("PerformPrediction: Exception while predicting - ")

    def unreadable(path):
        raise OSError("disk gone")

    monkeypatch.setattr(ie_module(), "read_object", unreadable)
    assert engine().predict(ROWS.copy(), "m.pkl") is None
    assert records()[-1] == ("ERROR", "PerformPrediction: Exception while loading model - disk gone", True)
    assert len(records()) == 3

    with pytest.raises(AttributeError):
        engine().predict(ROWS.copy(), 5, model=model)
