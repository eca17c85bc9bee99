"""Feature selectors from the user interface's options and the report of a fitted one."""
import logging

import numpy as np
import pytest
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
from sklearn.exceptions import NotFittedError
from sklearn.feature_selection import (RFE, RFECV, SelectKBest, SelectPercentile, chi2, f_classif,
                                       f_regression, mutual_info_classif, mutual_info_regression)
from sklearn.linear_model import LinearRegression, LogisticRegression

from modules.fselection.column_pick import FeatureSelector, get_estimator

build = FeatureSelector.get_feature_selector


@pytest.fixture
def selector_service():
    return FeatureSelector(logging.getLogger("test.column_pick"))


def test_constructor_keeps_the_logger_and_logs(caplog):
    logger = logging.getLogger("test.column_pick")
    with caplog.at_level(logging.INFO, logger="test.column_pick"):
        service = FeatureSelector(logger)
    assert service.logger is logger
    assert caplog.messages == ["FeatureSelector: Feature selection initialized"]
    with pytest.raises(TypeError):
        FeatureSelector()


@pytest.mark.parametrize("kwargs", [{}, {"method": "none", "percentage": 10, "cv": 5, "estimator_name": "x"}])
def test_no_selection(kwargs):
    assert build(6, **kwargs) is None


@pytest.mark.parametrize("method", ["NONE", "lasso", "select k best"])
def test_unknown_method_is_refused_by_name(method):
    with pytest.raises(ValueError, match=repr(method)):
        build(6, method)


@pytest.mark.parametrize(
    "num_columns, percentage, k",
    [(5, 50, 2), (7, 50, 4), (3, 50, 2), (10, 33.3, 3), (4, 100, 4), (1, 50, 1), (3, 10, 1)],
)
def test_k_best_keeps_the_rounded_share(num_columns, percentage, k):
    selector = build(num_columns, "SelectKBest", percentage)
    assert isinstance(selector, SelectKBest)
    assert selector.k == k and selector.score_func is chi2


def test_k_of_any_size_and_of_no_number():
    assert build(10, "selectkbest", 1e21).k == 10 ** 20
    assert build(10, "rfe", 2.5e19).n_features_to_select == 25 * 10 ** 17
    with pytest.raises(ValueError):
        build(5, "selectkbest", float("nan"))
    with pytest.raises(OverflowError):
        build(5, "rfe", float("inf"))


@pytest.mark.parametrize(
    "word, function",
    [("chi2", chi2), ("f_regression", f_regression), ("f_classif", f_classif),
     ("mutual_info_regression", mutual_info_regression), ("mutual_info_classif", mutual_info_classif),
     ("CHI2", mutual_info_classif), (None, mutual_info_classif)],
)
def test_score_function_words(word, function):
    assert build(4, "selectkbest", scoring_func=word).score_func is function
    assert build(4, "SELECTPERCENTILE", scoring_func=word).score_func is function


def test_percentile_receives_the_percentage(selector_service):
    assert build(9, "selectpercentile").percentile == 50
    assert selector_service.get_feature_selector(9, method="selectpercentile", percentage=30).percentile == 30
    assert build(9, "selectpercentile", 20).percentile == 20


@pytest.mark.parametrize("step, share", [(1, 0.01), (0.5, 0.01), (12.5, 0.12), (25, 0.25), (100, 1.0), (150, 1.5)])
def test_elimination_step_is_a_rounded_share(step, share):
    selector = build(8, "rfe", step=step)
    assert isinstance(selector, RFE) and selector.step == share


@pytest.mark.parametrize("cv", [None, 0, 0.0, "none", 1, 1.0])
def test_elimination_without_cross_validation(cv):
    selector = build(7, "RFE", 50, cv=cv)
    assert type(selector) is RFE
    assert selector.n_features_to_select == 4
    assert isinstance(selector.estimator, RandomForestClassifier)


@pytest.mark.parametrize(
    "cv, scoring_func, scoring",
    [(5, "RMSE", "neg_root_mean_squared_error"), (3, "mae", "neg_mean_absolute_error"),
     (5, "F1", "f1_macro"), (5, "accuracy", "accuracy"), (5, "f1_weighted", "f1_weighted"),
     (5, "R2", "r2"), ("None", "rmse", "neg_root_mean_squared_error")],
)
def test_cross_validated_elimination(cv, scoring_func, scoring):
    selector = build(7, "rfe", 50, scoring_func, 25, cv, "Linear Regression")
    assert type(selector) is RFECV
    assert (selector.cv, selector.scoring, selector.min_features_to_select, selector.step) == (cv, scoring, 4, 0.25)
    assert isinstance(selector.estimator, LinearRegression)


@pytest.mark.parametrize(
    "name, cls, params",
    [
        ("random forest classification", RandomForestClassifier,
         {"random_state": 0, "class_weight": "balanced", "n_estimators": 10, "max_depth": 3, "max_features": 0.5}),
        ("Random Forest Regression", RandomForestRegressor,
         {"random_state": 0, "n_estimators": 10, "max_depth": 3, "max_features": 0.5, "criterion": "squared_error"}),
        ("LINEAR REGRESSION", LinearRegression, LinearRegression().get_params()),
        ("logistic regression", LogisticRegression, {"random_state": 0, "class_weight": "balanced", "C": 1.0}),
    ],
)
def test_estimators(name, cls, params):
    estimator = get_estimator(name)
    assert type(estimator) is cls
    assert params.items() <= estimator.get_params().items()
    assert estimator is not get_estimator(name)


def test_unknown_estimator_is_refused_by_name():
    with pytest.raises(ValueError, match="'gradient boosting'"):
        get_estimator("gradient boosting")
    with pytest.raises(ValueError, match="'svm'"):
        build(4, "rfe", estimator_name="svm")


# --------------------------------------------------------------------------------------
# Reports of fitted selectors

NAMES = ["a", "b", "c", "d", "e", "f"]


@pytest.fixture(scope="module")
def classification_data():
    rng = np.random.RandomState(0)
    y = rng.randint(0, 3, 120)
    X = rng.rand(120, 6)
    X[:, 1] += y * 2.0
    X[:, 4] += (y == 2) * 1.5
    return X, y


@pytest.fixture(scope="module")
def regression_data():
    rng = np.random.RandomState(1)
    X = rng.rand(100, 6)
    y = 4 * X[:, 0] - 3 * X[:, 3] + 0.1 * rng.rand(100)
    return X, y


def test_univariate_report(selector_service, classification_data):
    X, y = classification_data
    selector = build(6, "selectkbest", 34, "chi2").fit(X, y)
    report = selector_service.get_selection_results(selector=selector, prior_column_names=NAMES)
    kept = [n for n, keep in zip(NAMES, selector.get_support()) if keep]
    assert list(report) == ["column_names", "scoring_method", "result"]
    assert report["column_names"] == kept == ["b", "e"]
    assert report["scoring_method"] == "chi2"
    scores = chi2(X, y)[0]
    assert [list(e) for e in report["result"]] == [["colName", "isSelected", "score"]] * 6
    assert [e["colName"] for e in report["result"]] == NAMES
    assert [e["isSelected"] for e in report["result"]] == [n in kept for n in NAMES]
    assert [e["score"] for e in report["result"]] == list(scores)
    assert all(type(e["score"]) is np.float64 for e in report["result"])


def test_univariate_regression_report(selector_service, regression_data):
    X, y = regression_data
    selector = build(6, "selectpercentile", 34, "f_regression").fit(X, y)
    report = selector_service.get_selection_results(selector, NAMES)
    assert report["column_names"] == ["a", "d"]
    assert report["scoring_method"] == "f_regression"
    assert [e["score"] for e in report["result"]] == list(f_regression(X, y)[0])


def test_undefined_score_stays_undefined(selector_service, classification_data):
    X, y = classification_data
    X = X.copy()
    X[:, 2] = 0.0  # chi2 of a column without counts is undefined
    with np.errstate(invalid="ignore"):
        selector = build(6, "selectkbest", 50).fit(X, y)
    report = selector_service.get_selection_results(selector, NAMES)
    assert np.isnan(report["result"][2]["score"])
    assert not report["result"][2]["isSelected"]


def rank_scores(ranking):
    ranking = np.asarray(ranking, dtype=float)
    spread = ranking.max() - ranking.min() or 1.0
    return list(np.round((ranking.max() - ranking) / spread, 2))


@pytest.mark.parametrize(
    "method, cv, estimator, data",
    [("rfe", None, "linear regression", "regression_data"),
     ("rfe", 3, "random forest regression", "regression_data"),
     ("rfe", None, "logistic regression", "classification_data"),
     ("rfe", 3, "random forest classification", "classification_data")],
)
def test_elimination_report(selector_service, method, cv, estimator, data, request):
    X, y = request.getfixturevalue(data)
    scoring = "rmse" if "regression_data" == data else "f1"
    selector = build(6, method, 34, scoring, 20, cv, estimator).fit(X, y)
    report = selector_service.get_selection_results(selector, NAMES)
    assert report["scoring_method"] is None
    assert report["column_names"] == [n for n, keep in zip(NAMES, selector.get_support()) if keep]
    assert [e["score"] for e in report["result"]] == rank_scores(selector.ranking_)
    assert all(e["score"] == 1.0 for e in report["result"] if e["isSelected"])


class Ranked:
    """A fitted elimination as far as the report reads it."""

    def __init__(self, ranking, support=None):
        self.ranking_ = np.array(ranking)
        self.support = support if support is not None else self.ranking_ == 1

    def get_support(self):
        return np.asarray(self.support)

    def get_params(self, deep=True):
        return {"estimator": None, "step": 1}


@pytest.mark.parametrize(
    "ranking, scores",
    [([1, 2, 3], [1.0, 0.5, 0.0]), ([1, 1, 2, 3, 4], [1.0, 1.0, 0.67, 0.33, 0.0]), ([1, 1, 1], [0.0, 0.0, 0.0])],
)
def test_ranks_become_scores(selector_service, ranking, scores):
    names = list("vwxyz")[: len(ranking)]
    report = selector_service.get_selection_results(Ranked(ranking), names)
    assert [e["score"] for e in report["result"]] == scores


def test_name_lists_that_do_not_match_the_columns(selector_service):
    selector = Ranked([1, 2, 1, 3], support=[True, False, False, False])
    twin = selector_service.get_selection_results(selector, ["p", "q", "p", "r"])
    assert twin["column_names"] == ["p"]
    assert [e["isSelected"] for e in twin["result"]] == [True, False, True, False]
    short = selector_service.get_selection_results(selector, ["p", "q"])
    assert [e["colName"] for e in short["result"]] == ["p", "q"]
    empty = selector_service.get_selection_results(selector, [])
    assert empty == {"column_names": [], "scoring_method": None, "result": []}
    with pytest.raises(IndexError):
        selector_service.get_selection_results(selector, ["p", "q", "r", "s", "t"])


def test_selector_without_scores_or_ranks(selector_service):
    class Bare:
        def get_support(self):
            return np.array([True, False])

        def get_params(self, deep=True):
            return {}

    assert selector_service.get_selection_results(Bare(), [])["result"] == []
    with pytest.raises(ValueError, match="Bare"):
        selector_service.get_selection_results(Bare(), ["a", "b"])


def test_unfitted_selector_fails(selector_service):
    with pytest.raises(NotFittedError):
        selector_service.get_selection_results(build(3, "selectkbest"), ["a", "b", "c"])
