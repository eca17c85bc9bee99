"""Keras networks: ".h5" files read as networks or in their scikit-learn wrappers, and the
pickled form of Keras models."""
import pickle
import pickletools
import warnings

import numpy as np
import pytest

from .conftest import X, Y_CLS, Y_REG, leftovers

tf = pytest.importorskip("tensorflow")
from keras.wrappers.scikit_learn import KerasClassifier, KerasRegressor  # noqa: E402

import modules.algorithms.ann as ann  # noqa: E402

OLDER = (
    "The model/pipeline has been trained on older version and cannot be loaded. "
    "Please perform the EDA/training again."
)


def small_network(outputs=1, activation="sigmoid", compiled=True):
    model = tf.keras.Sequential(
        [
            tf.keras.layers.Input(shape=(X.shape[1],)),
            tf.keras.layers.Dense(4, activation="relu"),
            tf.keras.layers.Dense(outputs, activation=activation),
        ]
    )
    if compiled:
        model.compile(optimizer="adam", loss="binary_crossentropy", metrics=["accuracy"])
        model.fit(X, Y_CLS, epochs=2, batch_size=10, verbose=0)
    return model


def same_weights(a, b):
    wa, wb = a.get_weights(), b.get_weights()
    return len(wa) == len(wb) and all(np.array_equal(x, y) for x, y in zip(wa, wb))


class Holder:
    """Anything with the network in its attribute `model`."""

    def __init__(self, model):
        self.model = model


@pytest.fixture(scope="module")
def network():
    return small_network()


@pytest.fixture
def keras_pickling(aio, monkeypatch):
    """Restores how Keras models pickle once the test is over."""
    monkeypatch.setattr(aio.Model, "__reduce__", aio.Model.__dict__["__reduce__"])


@pytest.fixture(scope="module")
def h5_files(tmp_path_factory, network):
    import modules.readwritedata.artifact_io as aio

    folder = tmp_path_factory.mktemp("models")
    paths = {}
    for key, relative in {
        "classifier": "task_Classification/ann/net.h5",
        "regressor": "task/ann/net.h5",
    }.items():
        path = folder / relative
        path.parent.mkdir(parents=True)
        aio.write_object(Holder(network), str(path))
        paths[key] = str(path)
    return paths


@pytest.mark.parametrize("mode", ["tf", "TF", "anything"])
def test_h5_read_as_network(aio, h5_files, network, mode):
    got = aio.read_object(h5_files["classifier"], mode)
    assert isinstance(got, tf.keras.Model)
    assert same_weights(got, network)
    np.testing.assert_allclose(got.predict(X, verbose=0), network.predict(X, verbose=0), rtol=1e-6)


@pytest.mark.parametrize(
    "which, mode, wrapper, build_fn, settings",
    [
        ("classifier", "keras", KerasClassifier, "get_ann_classification_model",
         {"input_dimension": 3, "output": 1, "activation": "sigmoid"}),
        ("classifier", "KeRaS", KerasClassifier, "get_ann_classification_model",
         {"input_dimension": 3, "output": 1, "activation": "sigmoid"}),
        ("regressor", "Keras", KerasRegressor, "get_ann_regression_model",
         {"input_dimension": 3, "activation": "sigmoid"}),
    ],
)
def test_h5_read_in_its_wrapper(aio, h5_files, network, which, mode, wrapper, build_fn, settings):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        got = aio.read_object(h5_files[which], mode)
    assert type(got) is wrapper
    assert got.build_fn is getattr(ann, build_fn)
    assert got.sk_params == settings and list(got.sk_params) == list(settings)
    assert same_weights(got.model, network)
    # The builder takes the settings the wrapper was given.
    rebuilt = got.build_fn(**got.sk_params)
    assert rebuilt.input_shape == (None, 3)


def test_h5_reads_skip_the_repair(aio, h5_files, monkeypatch):
    def broken(obj):
        raise ValueError("must not be called")

    monkeypatch.setattr(aio, "ver_compatibility_check", broken)
    assert isinstance(aio.read_object(h5_files["regressor"]), tf.keras.Model)


def test_h5_failures(aio, h5_files, tmp_path, monkeypatch, capsys):
    # The extension is compared exactly: an upper-case one is unpickled, which fails.
    upper = tmp_path / "net.H5"
    upper.write_bytes(open(h5_files["classifier"], "rb").read())
    assert aio.read_object(str(upper), "keras") is None
    # Not an HDF5 file.
    fake = tmp_path / "fake.h5"
    fake.write_bytes(b"not hdf5")
    assert aio.read_object(str(fake)) is None
    assert capsys.readouterr().out == ""
    # A mode that is not text.
    assert aio.read_object(h5_files["classifier"], 1) == OLDER
    assert capsys.readouterr().out == "'int' object has no attribute 'lower'\n"


def test_h5_network_builders_missing_or_refusing(aio, h5_files, monkeypatch, capsys):
    monkeypatch.delattr(ann, "get_ann_classification_model")
    assert aio.read_object(h5_files["regressor"], "keras") == OLDER
    assert capsys.readouterr().out.startswith(
        "cannot import name 'get_ann_classification_model' from 'app.modules.algorithms.ann'")
    monkeypatch.undo()

    def builder_without_activation(input_dimension):
        return None

    monkeypatch.setattr(ann, "get_ann_regression_model", builder_without_activation)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert aio.read_object(h5_files["regressor"], "keras") is None
    assert capsys.readouterr().out == ""


# --- writing ".h5" and pickling Keras models ---------------------------------------------------


def test_h5_write_leaves_pickling_alone(aio, tmp_path, network, keras_pickling):
    before = aio.Model.__dict__["__reduce__"]
    path = tmp_path / "artificial_neural_network_regression.h5"
    assert aio.write_object(Holder(network), str(path)) is None
    assert aio.Model.__dict__["__reduce__"] is before
    assert same_weights(tf.keras.models.load_model(str(path)), network)
    assert leftovers(tmp_path) == [path.name]


def test_h5_write_failure_keeps_the_stored_file(aio, tmp_path, network):
    path = tmp_path / "net.h5"
    aio.write_object(Holder(network), str(path))
    stored = path.read_bytes()
    with pytest.raises(AttributeError):
        aio.write_object(object(), str(path))
    assert path.read_bytes() == stored
    assert leftovers(tmp_path) == ["net.h5"]


def test_h5_write_error_names_the_given_path(aio, tmp_path, network):
    (tmp_path / "plain").write_text("a file, not a folder")
    given = str(tmp_path / "plain" / "net.h5")
    with pytest.raises(OSError) as caught:
        aio.write_object(Holder(network), given)
    assert given in str(caught.value) and ".tmp" not in str(caught.value)
    assert leftovers(tmp_path) == ["plain"]


def stream_globals(data):
    """(module, name) pairs that a pickle stream references."""
    strings, found = [], []
    for op, arg, _ in pickletools.genops(data):
        if op.name in ("SHORT_BINUNICODE", "BINUNICODE", "UNICODE"):
            strings.append(arg)
        elif op.name == "STACK_GLOBAL":
            found.append((strings[-2], strings[-1]))
        elif op.name == "GLOBAL":
            found.append(tuple(arg.split(" ", 1)))
    return found


def test_pickled_keras_wrapper_round_trip(aio, tmp_path, network, keras_pickling):
    wrapper = KerasRegressor(build_fn=ann.get_ann_regression_model, input_dimension=3,
                             activation="linear")
    wrapper.model = network
    path = tmp_path / "artificial_neural_network_regression" / "model.pkl"
    path.parent.mkdir()
    assert aio.write_object(wrapper, str(path)) is None

    data = path.read_bytes()
    assert ("app.modules.readwritedata.artifact_io", "unpack") in stream_globals(data)
    got = aio.read_object(str(path))
    assert type(got) is KerasRegressor and got.sk_params == wrapper.sk_params
    restored = got.model
    assert isinstance(restored, tf.keras.Model) and restored is not network
    assert restored.get_config() == network.get_config() and same_weights(restored, network)
    # Compiled again, with the stored optimizer and loss.
    assert type(restored.optimizer) is type(network.optimizer)
    assert getattr(restored.loss, "__name__", restored.loss) == network.loss == "binary_crossentropy"
    np.testing.assert_allclose(restored.predict(X, verbose=0), network.predict(X, verbose=0),
                               rtol=1e-6)
    restored.fit(X, Y_CLS, epochs=1, verbose=0)


def test_uncompiled_model_comes_back_uncompiled(aio, tmp_path, keras_pickling):
    model = small_network(compiled=False)
    aio.make_keras_picklable()
    function, args = model.__reduce__()
    assert function is aio.unpack and args[1] is None
    restored = pickle.loads(pickle.dumps(model))
    assert restored.optimizer is None and same_weights(restored, model)


def test_change_holds_for_every_later_pickle(aio, tmp_path, network, keras_pickling):
    path = tmp_path / "plain.pkl"
    aio.write_object(Holder(network), str(path))
    assert ("app.modules.readwritedata.artifact_io", "unpack") not in stream_globals(path.read_bytes())

    aio.make_keras_picklable()
    first = aio.Model.__reduce__
    assert first.__qualname__ == "make_keras_picklable.<locals>.__reduce__"
    aio.write_object(Holder(network), str(path))
    assert ("app.modules.readwritedata.artifact_io", "unpack") in stream_globals(path.read_bytes())
    assert same_weights(aio.read_object(str(path)).model, network)

    aio.make_keras_picklable()
    assert aio.Model.__reduce__ is not first


def test_unpack_rebuilds_from_its_parts(aio, network):
    from keras.layers import serialize

    config = serialize(network)
    restored = aio.unpack(model=config, training_config=None, weights=network.get_weights())
    assert same_weights(restored, network) and restored.optimizer is None
    with pytest.raises(ValueError):
        aio.unpack(config, None, network.get_weights()[:1])


def test_unpack_without_compile_settings(aio, network, monkeypatch):
    from keras.layers import serialize

    monkeypatch.setattr(aio.saving_utils, "compile_args_from_training_config", lambda config: None)
    with pytest.raises(TypeError, match=r"argument after \*\* must be a mapping, not NoneType$"):
        aio.unpack(serialize(network), {"loss": "mse"}, network.get_weights())
