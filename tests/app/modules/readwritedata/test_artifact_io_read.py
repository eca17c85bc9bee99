"""read_object: loader choice by extension and path words, library preparations, failures."""
import pathlib
import pickle
import sys

import numpy as np
import pandas as pd
import pytest
import sklearn.preprocessing._data as sk_data
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.pipeline import Pipeline, make_pipeline
from sklearn.preprocessing import PolynomialFeatures, StandardScaler

from .conftest import X, Y_CLS, Y_REG, strip

OLDER = (
    "The model/pipeline has been trained on older version and cannot be loaded. "
    "Please perform the EDA/training again."
)
LEGACY_PREDICTION = "platform_core.flow_aids.transformers.formulate_prediction"
LEGACY_SCHEMA = "platform_core.tabular_data.transformers.build_schema"
LEGACY_CLEANING = "nlp.text_cleaning"


class Text(str):
    pass


@pytest.mark.parametrize(
    "path, type_name",
    [
        (b"model.pkl", "bytes"),
        (pathlib.Path("model.pkl"), "pathlib.PosixPath"),
        (pd.DataFrame({"a": [1]}), "pandas.core.frame.DataFrame"),
        (Text("model.pkl"), "Text"),
        (3, "int"),
    ],
)
def test_path_must_be_exactly_text(aio, path, type_name, capsys):
    with pytest.raises(TypeError) as caught:
        aio.read_object(path)
    text = str(caught.value)
    assert '"filepath"' in text and "must be str" in text and type_name in text
    assert capsys.readouterr().out == ""


def test_signature(aio):
    import inspect

    assert str(inspect.signature(aio.read_object)) == "(filepath, tf_read_type='tf')"
    with pytest.raises(TypeError):
        aio.read_object()


# --- plain reads ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "obj",
    [
        pd.DataFrame({"a": [1.5, 2.5], "b": ["x", "y"]}, index=[10, 20]),
        {"train": [0, 1, 2], "holdout": [3], "dev": [4]},
        "a stored text",
        [1, 2, 3],
    ],
    ids=["frame", "split_dict", "text", "list"],
)
@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_reads_plain_objects(aio, stored, obj, protocol):
    got = aio.read_object(stored("data/split_dict.pkl", obj, protocol=protocol))
    if isinstance(obj, pd.DataFrame):
        pd.testing.assert_frame_equal(got, obj)
    else:
        assert got == obj


def test_reads_only_the_first_object(aio, stored):
    path = stored("data/two.pkl", raw=pickle.dumps({"first": 1}) + pickle.dumps({"second": 2}))
    assert aio.read_object(path) == {"first": 1}


def test_path_words_in_a_file_name_that_is_not_utf8(aio, tmp_path, legacy_pipeline):
    import os

    path = os.path.join(str(tmp_path), os.fsdecode(b"Pipeline_\xff.pkl"))
    with open(path, "wb") as f:
        f.write(legacy_pipeline)
    got = aio.read_object(path)
    assert type(got.named_steps["model"]) is aio.FormulatePrediction


def test_fitted_pipeline_round_trip(aio, stored):
    pipe = make_pipeline(StandardScaler(), Ridge()).fit(X, Y_REG)
    got = aio.read_object(stored("task/trainPipeFilePath.pkl", pipe))
    assert isinstance(got, Pipeline)
    np.testing.assert_allclose(got.predict(X), pipe.predict(X))


# --- failures -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "raw",
    [b"", pickle.dumps({"a": list(range(50))})[:-7], b"\x89HDF\r\n\x1a\n not a pickle"],
    ids=["empty", "truncated", "foreign"],
)
def test_unreadable_files_give_none_silently(aio, stored, raw, capsys):
    assert aio.read_object(stored("data/broken.pkl", raw=raw)) is None
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("path", [None, "/no/such/folder/model.pkl", "/no/such/model.h5"])
def test_missing_path_gives_none_silently(aio, path, capsys):
    assert aio.read_object(path) is None
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "raw, printed",
    [
        (b"cno_such_module_for_tests\nThing\n.", "No module named 'no_such_module_for_tests'"),
        (b"cos.path\nNoSuchFunction\n.", "Can't get attribute 'NoSuchFunction' on <module"),
    ],
    ids=["missing module", "missing attribute"],
)
@pytest.mark.parametrize("name", ["model.pkl", "pipeline.pkl"])
def test_unknown_code_gives_the_message(aio, stored, raw, printed, name, capsys):
    assert aio.read_object(stored("m/" + name, raw=raw)) == OLDER
    out = capsys.readouterr().out
    assert out.startswith(printed) and out.endswith("\n") and out.count("\n") == 1


def test_failure_escaping_the_repair(aio, stored, monkeypatch, capsys):
    path = stored("m/model.pkl", {"a": 1})

    def raising(kind):
        def check(obj):
            raise kind("repair broke")

        return check

    monkeypatch.setattr(aio, "ver_compatibility_check", raising(ValueError))
    assert aio.read_object(path) is None
    monkeypatch.setattr(aio, "ver_compatibility_check", raising(AttributeError))
    assert aio.read_object(path) == OLDER
    assert capsys.readouterr().out == "repair broke\n"


def test_file_is_closed_after_a_failed_read(aio, stored, monkeypatch):
    import builtins

    opened = []
    real_open = builtins.open

    def tracking_open(*args, **kwargs):
        f = real_open(*args, **kwargs)
        opened.append(f)
        return f

    monkeypatch.setattr(builtins, "open", tracking_open)
    aio.read_object(stored("m/model.pkl", raw=b"cno_such_module_for_tests\nThing\n."))
    aio.read_object(stored("m/ok.pkl", [1]))
    assert len(opened) == 2 and all(f.closed for f in opened)
    assert opened[0].mode == "rb"


# --- remapping unpickler by path words ----------------------------------------------------


@pytest.fixture
def legacy_pipeline(legacy):
    """A fitted pipeline whose steps are stored under module paths that no longer exist."""
    Schema = legacy(LEGACY_SCHEMA, "DataFrameSchema")
    Cleaning = legacy(LEGACY_CLEANING, "TextCleaning")
    Wrapper = legacy(LEGACY_PREDICTION, "FormulatePrediction")
    schema = Schema()
    schema.column_map = {"a": "a"}
    wrapper = Wrapper()
    wrapper.model = strip(Ridge().fit(X, Y_REG), "positive")
    steps = [("schema", schema), ("cleaning", Cleaning()), ("model", wrapper)]
    data = pickle.dumps(Pipeline(steps))
    legacy.forget()
    return data


@pytest.mark.parametrize(
    "relative",
    [
        "task/PipeLine_files/frame.pkl",
        "task/Transformed_Data_Dict.pkl",
        "task/TrainPipeFilePath",
        "models/KMeans_model.sav",
        "models/dbscan.pickle",
        "models/Agglomerative_3.pkl",
    ],
)
def test_path_words_choose_the_remapping_unpickler(aio, stored, legacy_pipeline, relative):
    from ov_core.flow_aids import FormulatePrediction
    from ov_core.information_extraction.transformers.text_cleaning import TextCleaning
    from ov_core.tabular_data.transformers.build_schema import DataFrameSchema

    got = aio.read_object(stored(relative, raw=legacy_pipeline))
    schema, wrapper = got.named_steps["schema"], got.named_steps["model"]
    assert type(schema) is DataFrameSchema and schema.column_map == {"a": "a"}
    assert type(got.named_steps["cleaning"]) is TextCleaning
    assert type(wrapper) is FormulatePrediction
    np.testing.assert_allclose(wrapper.model.predict(X), Ridge().fit(X, Y_REG).predict(X))


@pytest.mark.parametrize("relative", ["kmeans/model.pkl", "models/model_kmeans.pkl", "data.pkl"])
def test_other_paths_use_the_plain_unpickler(aio, stored, legacy_pipeline, relative, capsys):
    assert aio.read_object(stored(relative, raw=legacy_pipeline)) == OLDER
    assert "platform_core" in capsys.readouterr().out


def test_stored_wrapper_is_remapped_and_repaired(aio, stored, legacy):
    from ov_core.flow_aids import FormulatePrediction

    Wrapper = legacy("formulate_prediction", "FormulatePrediction")
    wrapper = Wrapper()
    wrapper.model = strip(Ridge().fit(X, Y_REG), "positive")
    data = pickle.dumps(wrapper)
    legacy.forget()
    got = aio.read_object(stored("models/kmeans_wrapped.pkl", raw=data))
    assert type(got) is FormulatePrediction
    assert got.model.positive is False
    np.testing.assert_allclose(got.model.predict(X), wrapper.model.predict(X))


# --- polynomial and Prophet preparations --------------------------------------------------


def older_polynomial_pickle(model):
    """The pickle an older scikit-learn wrote: the polynomial step under the library's
    private module `_data`, without the attributes added since."""
    poly = model.named_steps["polynomialfeatures"]
    strip(poly, "_min_degree", "_max_degree", "_n_out_full")
    strip(model.steps[-1][1], "positive")
    data = pickle.dumps(model, protocol=2)
    assert b"sklearn.preprocessing._polynomial\nPolynomialFeatures" in data
    return data.replace(b"sklearn.preprocessing._polynomial\nPolynomialFeatures",
                        b"sklearn.preprocessing._data\nPolynomialFeatures")


@pytest.fixture
def no_polynomial_in_data(monkeypatch):
    monkeypatch.delattr(sk_data, "PolynomialFeatures", raising=False)


def test_polynomial_regression_of_degree_three(aio, stored, no_polynomial_in_data):
    y = X[:, 0] ** 3 - X[:, 1] ** 2 + X[:, 2]
    model = make_pipeline(PolynomialFeatures(3), LinearRegression()).fit(X, y)
    expected = model.predict(X)
    path = stored("models/Polynomial_Regression/model.pkl", raw=older_polynomial_pickle(model))
    got = aio.read_object(path)
    assert sk_data.PolynomialFeatures is PolynomialFeatures
    poly = got.named_steps["polynomialfeatures"]
    assert (poly._min_degree, poly._max_degree, poly._n_out_full) == (0, 3, 20)
    assert got.steps[-1][1].positive is False
    np.testing.assert_allclose(got.predict(X), expected)


def test_older_polynomial_pickle_needs_the_path_word(aio, stored, no_polynomial_in_data, capsys):
    model = make_pipeline(PolynomialFeatures(2), LinearRegression()).fit(X, Y_REG)
    assert aio.read_object(stored("models/model.pkl", raw=older_polynomial_pickle(model))) == OLDER
    assert "PolynomialFeatures" in capsys.readouterr().out


def test_existing_polynomial_name_is_kept(aio, stored, monkeypatch):
    marker = object()
    monkeypatch.setattr(sk_data, "PolynomialFeatures", marker, raising=False)
    assert aio.read_object(stored("polynomial_regression.pkl", [1])) == [1]
    assert sk_data.PolynomialFeatures is marker


def test_polynomial_word_wins_over_prophet(aio, stored, no_polynomial_in_data, monkeypatch):
    monkeypatch.setitem(sys.modules, "fbprophet", None)  # a Prophet preparation would fail
    got = aio.read_object(stored("prophet/POLYNOMIAL_REGRESSION.pkl", {"k": 1}))
    assert got == {"k": 1}
    assert sk_data.PolynomialFeatures is PolynomialFeatures


@pytest.fixture(scope="module")
def prophet_model():
    import logging

    from prophet import Prophet

    logging.getLogger("cmdstanpy").setLevel(logging.WARNING)
    frame = pd.DataFrame({"ds": pd.date_range("2021-01-01", periods=20), "y": np.arange(20.0) % 7})
    model = Prophet(yearly_seasonality=False, weekly_seasonality=False, daily_seasonality=False)
    return model.fit(frame), frame


@pytest.fixture
def holiday_library(monkeypatch):
    import holidays

    monkeypatch.delattr(holidays, "easter", raising=False)
    monkeypatch.delattr(holidays, "rd", raising=False)
    return holidays


class FailOnce:
    """Import finder that makes the first import of `fbprophet` fail."""

    def __init__(self):
        self.failed = False

    def find_spec(self, name, path=None, target=None):
        if name == "fbprophet" and not self.failed:
            self.failed = True
            raise ImportError("fbprophet is not available yet")
        return None


def test_prophet_model_with_the_package_imported(aio, stored, prophet_model, holiday_library,
                                                 monkeypatch):
    import fbprophet

    model, frame = prophet_model
    monkeypatch.setitem(sys.modules, "fbprophet", fbprophet)
    got = aio.read_object(stored("models/Prophet/model.pkl", model))
    assert type(got) is type(model)
    pd.testing.assert_series_equal(got.predict(frame)["yhat"], model.predict(frame)["yhat"])
    assert not hasattr(holiday_library, "easter") and not hasattr(holiday_library, "rd")


def test_holiday_shim_after_a_failed_prophet_import(aio, stored, prophet_model, holiday_library,
                                                   monkeypatch):
    from dateutil.easter import easter
    from dateutil.relativedelta import relativedelta

    model, frame = prophet_model
    finder = FailOnce()
    monkeypatch.delitem(sys.modules, "fbprophet", raising=False)
    monkeypatch.setattr(sys, "meta_path", [finder] + sys.meta_path)
    got = aio.read_object(stored("PROPHET.pkl", model))
    assert finder.failed
    assert holiday_library.easter is easter and holiday_library.rd is relativedelta
    pd.testing.assert_series_equal(got.predict(frame)["yhat"], model.predict(frame)["yhat"])


def test_prophet_package_missing(aio, stored, holiday_library, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "fbprophet", None)
    assert aio.read_object(stored("prophet.pkl", [1])) == OLDER
    assert "fbprophet" in capsys.readouterr().out
    # The shim ran before the second attempt.
    assert hasattr(holiday_library, "easter") and hasattr(holiday_library, "rd")


@pytest.mark.parametrize(
    "module",
    ["sklearn.preprocessing._data"],
)
def test_missing_library_module_gives_the_message(aio, stored, monkeypatch, module, capsys):
    monkeypatch.setitem(sys.modules, module, None)
    assert aio.read_object(stored("polynomial_regression.pkl", [1])) == OLDER
    assert module in capsys.readouterr().out


def test_darts_model_passes(aio, stored):
    from darts.models import LinearRegressionModel

    model = LinearRegressionModel(lags=2)
    got = aio.read_object(stored("models/forecast.pkl", model))
    assert type(got) is LinearRegressionModel and got.lags == model.lags
