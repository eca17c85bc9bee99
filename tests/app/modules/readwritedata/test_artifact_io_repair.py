"""ver_compatibility_check: attributes an older scikit-learn left out of its pickles."""
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.cluster import AgglomerativeClustering, KMeans
from sklearn.compose import TransformedTargetRegressor
from sklearn.linear_model import LinearRegression, Ridge, RidgeClassifier, RidgeCV
from sklearn.multiclass import OneVsRestClassifier
from sklearn.pipeline import Pipeline, make_pipeline
from sklearn.preprocessing import PolynomialFeatures, StandardScaler
from sklearn.svm import SVC, SVR
from sklearn.tree import DecisionTreeClassifier

from .conftest import X, Y_CLS, Y_MULTI, Y_REG, strip

INCOMPATIBLE = (
    "The object is not compatible with current version of scikit-learn. "
    "Please try running the process again."
)
Y_CUBIC = X[:, 0] ** 3 - 2 * X[:, 1] ** 2 + X[:, 2]


@pytest.mark.parametrize(
    "obj",
    [
        {"a": 1},
        pd.DataFrame({"a": [1, 2]}),
        np.arange(4.0),
        [Ridge()],
        make_pipeline(StandardScaler(), Ridge()),
        "a text",
    ],
    ids=["dict", "frame", "array", "list", "pipeline", "text"],
)
def test_objects_left_alone(aio, obj, capsys):
    before = repr(obj)
    assert aio.ver_compatibility_check(obj) is obj
    assert repr(obj) == before
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "make, y, added",
    [
        (lambda: Ridge(), Y_REG, {"positive": False}),
        (lambda: RidgeClassifier(), Y_CLS, {"positive": False}),
        (lambda: RidgeCV(), Y_REG, {"alpha_per_target": False}),
        (lambda: AgglomerativeClustering(n_clusters=2), None, {"compute_distances": False}),
        (lambda: KMeans(n_clusters=2, n_init=1, random_state=0), None, {"_n_threads": 1}),
        (lambda: SVC(probability=True, random_state=0), Y_CLS, {"_probA": None, "_probB": None}),
        (lambda: SVR(), Y_REG, {"_probA": None, "_probB": None}),
        (lambda: LinearRegression(), Y_REG, {"positive": False}),
    ],
    ids=lambda v: type(v()).__name__ if callable(v) else None,
)
def test_missing_attributes_are_added(aio, make, y, added):
    model = make().fit(X, y) if y is not None else make().fit(X)
    strip(model, *added)
    assert aio.ver_compatibility_check(model) is model
    assert {name: getattr(model, name) for name in added} == added
    if hasattr(model, "predict") and not isinstance(model, AgglomerativeClustering):
        model.predict(X)


def test_present_attributes_are_kept(aio):
    ridge = Ridge(positive=True).fit(X, np.abs(Y_REG))
    kmeans = KMeans(n_clusters=2, n_init=1, random_state=0).fit(X)
    kmeans._n_threads = 3
    for model in (ridge, kmeans):
        aio.ver_compatibility_check(model)
    assert ridge.positive is True and kmeans._n_threads == 3


def polynomial_pipeline(degree):
    model = make_pipeline(PolynomialFeatures(degree), LinearRegression()).fit(X, Y_CUBIC)
    expected = model.predict(X)
    strip(model.named_steps["polynomialfeatures"], "_min_degree", "_max_degree", "_n_out_full")
    strip(model.steps[-1][1], "positive")
    return model, expected


@pytest.mark.parametrize("degree, bounds", [(2, (0, 2)), (3, (0, 3))])
def test_polynomial_pipeline(aio, degree, bounds):
    model, expected = polynomial_pipeline(degree)
    poly = model.named_steps["polynomialfeatures"]
    assert aio.ver_compatibility_check(model) is model
    assert (poly._min_degree, poly._max_degree) == bounds
    assert poly._n_out_full == poly.n_output_features_
    assert model.steps[-1][1].positive is False
    np.testing.assert_allclose(model.predict(X), expected)


def test_polynomial_step_with_current_attributes_is_untouched(aio):
    model, _ = polynomial_pipeline(3)
    poly = model.named_steps["polynomialfeatures"]
    poly._n_out_full = 20
    poly._min_degree = "untouched"
    aio.ver_compatibility_check(model)
    assert poly._min_degree == "untouched" and not hasattr(poly, "_max_degree")
    assert model.steps[-1][1].positive is False


def test_target_regressor_around_ridge(aio):
    wrapper = TransformedTargetRegressor(regressor=Ridge(), func=np.log1p,
                                         inverse_func=np.expm1).fit(X, np.abs(Y_REG))
    fitted = strip(wrapper.regressor_, "positive")
    assert aio.ver_compatibility_check(wrapper) is wrapper
    assert fitted.positive is False and wrapper.regressor is fitted


def test_target_regressor_around_polynomial_pipeline_still_refits_the_same(aio):
    y = np.abs(Y_CUBIC) + 1
    wrapper = TransformedTargetRegressor(
        regressor=make_pipeline(PolynomialFeatures(3), LinearRegression()),
        func=np.log, inverse_func=np.exp).fit(X, y)
    expected = wrapper.predict(X)
    pipeline = wrapper.regressor_
    strip(pipeline.named_steps["polynomialfeatures"], "_min_degree", "_max_degree", "_n_out_full")
    strip(pipeline.steps[-1][1], "positive")

    assert aio.ver_compatibility_check(wrapper) is wrapper
    assert pipeline.steps[-1][1].positive is False
    np.testing.assert_allclose(wrapper.predict(X), expected)
    # The parameter describes the whole fitted model, so a clone refits the same model;
    # the pipeline's last estimator alone would refit a different one.
    assert wrapper.regressor is pipeline
    np.testing.assert_allclose(clone(wrapper).fit(X, y).predict(X), expected)
    last_only = clone(wrapper).set_params(regressor=pipeline.steps[-1][1])
    assert not np.allclose(last_only.fit(X, y).predict(X), expected)


def test_one_vs_rest_repairs_template_and_fitted_estimators(aio):
    wrapper = OneVsRestClassifier(SVC(random_state=0)).fit(X, Y_MULTI)
    expected = wrapper.predict(X)
    for model in [wrapper.estimator, *wrapper.estimators_]:
        strip(model, "_probA", "_probB")
    with pytest.raises(AttributeError):
        wrapper.predict(X)
    assert aio.ver_compatibility_check(wrapper) is wrapper
    for model in [wrapper.estimator, *wrapper.estimators_]:
        assert model._probA is None and model._probB is None
    np.testing.assert_array_equal(wrapper.predict(X), expected)


def test_model_wrapper_is_unwrapped(aio):
    from ov_core.flow_aids import FormulatePrediction

    ridge = strip(Ridge().fit(X, Y_REG), "positive")
    wrapper = FormulatePrediction(model=ridge)
    assert aio.ver_compatibility_check(wrapper) is wrapper
    assert ridge.positive is False


def test_decision_tree(aio, capsys):
    tree = strip(DecisionTreeClassifier(random_state=0).fit(X, Y_CLS), "n_features_in_")
    aio.ver_compatibility_check(tree)
    assert tree.n_features_in_ == 3
    unfitted = DecisionTreeClassifier()
    assert aio.ver_compatibility_check(unfitted) is unfitted
    assert not hasattr(unfitted, "n_features_in_")
    assert capsys.readouterr().out == ""


class NeedsArguments:
    def __init__(self, size):
        self.size = size


def test_class_needing_arguments_comes_back_unchanged(aio):
    obj = NeedsArguments(3)
    assert aio.ver_compatibility_check(obj) is obj and vars(obj) == {"size": 3}


class FailingConstructor:
    def __init__(self):
        raise AttributeError("no such setting")


def test_failing_constructor_gives_the_message(aio, capsys):
    obj = FailingConstructor.__new__(FailingConstructor)
    assert aio.ver_compatibility_check(obj) == INCOMPATIBLE
    assert capsys.readouterr().out == "no such setting\n"


def test_darts_models_pass_untouched(aio, monkeypatch):
    from darts.models import LinearRegressionModel, RandomForest

    for model in (RandomForest(lags=2), LinearRegressionModel(lags=2)):
        before = dict(vars(model))
        assert aio.ver_compatibility_check(model) is model
        assert vars(model) == before
    # Without Darts the other repairs still run.
    monkeypatch.setitem(sys.modules, "darts.models", None)
    ridge = strip(Ridge().fit(X, Y_REG), "positive")
    assert aio.ver_compatibility_check(ridge) is ridge and ridge.positive is False


def test_unfitted_target_regressor_gives_the_message(aio, capsys):
    wrapper = TransformedTargetRegressor(regressor=Ridge())
    assert aio.ver_compatibility_check(wrapper) == INCOMPATIBLE
    assert capsys.readouterr().out == (
        "'TransformedTargetRegressor' object has no attribute 'regressor_'\n")


class Interrupting:
    def __init__(self):
        raise KeyboardInterrupt


def test_interruptions_pass_through(aio):
    with pytest.raises(KeyboardInterrupt):
        aio.ver_compatibility_check(Interrupting.__new__(Interrupting))
