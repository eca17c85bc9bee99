"""Regression, classification and clustering metric records."""
import logging
import random

import numpy as np
import pandas as pd
import pytest
import sklearn.metrics as skm

from modules.predict import score_board as sb

PLATFORM_LOGGER = "orvalis.platform"


@pytest.fixture
def lines(caplog):
    """The info lines the shared logger received during the test."""
    caplog.set_level(logging.INFO, logger=PLATFORM_LOGGER)

    def read():
        return [r.getMessage() for r in caplog.records if r.name == PLATFORM_LOGGER]

    return read


def losses(record):
    return {e["name"]: e["value"] for e in record["losses"]}


# --------------------------------------------------------------------------------------
# Regression


def expected_regression(X, y_pred, y_test):
    """The record computed here from scikit-learn's metrics, for data that stay on the
    first rungs of the loss scaling and give finite values."""
    r_sq = abs(skm.r2_score(y_test, y_pred))
    r_sq = 0 if r_sq > 1 else r_sq
    n, p = len(y_pred), (X.shape[1] if hasattr(X, "columns") else len(X[0]))
    adjusted = 1 - ((1 - r_sq) * (n - 1)) / (n - p - 1) if n - p - 1 > 0 else 0
    mae = skm.mean_absolute_error(y_test, y_pred)
    mse = skm.mean_squared_error(y_test, y_pred)
    expl = max(skm.explained_variance_score(y_test, y_pred), -1)
    loss = mae * 0.4
    loss = loss / 10 if loss < 10 else loss / 100
    dev = (expl + r_sq) * 0.5
    dev = 0 if round(dev, 2) <= 0 else dev
    return {
        "testScore": dev,
        "losses": [
            {"name": "Mean Square Error", "value": round(mse, 2)},
            {"name": "Mean Absolute Error", "value": round(mae, 2)},
            {"name": "Root Mean Square Error", "value": round(np.sqrt(mse), 2)},
            {"name": "Median Square Error", "value": round(skm.median_absolute_error(y_test, y_pred), 2)},
            {"name": "Mean Square Log Error", "value": round(skm.mean_squared_log_error(y_test, y_pred), 2)},
        ],
        "rSquared": r_sq,
        "adjustedRsq": adjusted,
        "overallScore": max((dev * 80 - loss * 20) / 100, 0),
        "varianceIFactor": expl,
    }


def _random_regression():
    rng = np.random.RandomState(0)
    X = pd.DataFrame(rng.rand(40, 3), columns=["a", "b", "c"])
    y_test = pd.Series(X.to_numpy() @ [3.0, 1.0, 2.0] + 5)
    y_pred = y_test + rng.normal(0, 0.4, 40)
    return X, y_pred.to_numpy(), y_test


@pytest.mark.parametrize(
    "X, y_pred, y_test",
    [
        (pd.DataFrame({"x": [1, 2, 3, 4]}), np.array([2.0, 5, 8, 9]), np.array([3.0, 5, 7, 9])),
        (np.ones((4, 1)), pd.Series([2.0, 5, 8, 9]), pd.Series([3.0, 5, 7, 9])),
        _random_regression(),
        (_random_regression()[0].to_numpy(), *_random_regression()[1:]),
    ],
    ids=["small-frame", "small-array", "random-frame", "random-array"],
)
def test_regression_record_matches_sklearn(X, y_pred, y_test):
    record = sb.regression_performance_metrics(X, y_pred, y_test)
    expected = expected_regression(X, y_pred, y_test)
    assert list(record) == list(expected)
    assert record["losses"] == expected["losses"]
    for key in ("testScore", "rSquared", "adjustedRsq", "overallScore", "varianceIFactor"):
        assert record[key] == pytest.approx(expected[key], abs=1e-12), key


def test_regression_known_values_and_log_lines(lines):
    record = sb.regression_performance_metrics(
        X_test=pd.DataFrame({"x": [1, 2, 3, 4]}), y_pred=[2, 5, 8, 9], y_test=[3, 5, 7, 9])
    assert losses(record) == {"Mean Square Error": 0.5, "Mean Absolute Error": 0.5,
                              "Root Mean Square Error": 0.71, "Median Square Error": 0.5,
                              "Mean Square Log Error": 0.02}
    assert record["testScore"] == pytest.approx(0.9)
    assert record["rSquared"] == pytest.approx(0.9)
    assert record["adjustedRsq"] == pytest.approx(0.85)
    assert record["overallScore"] == pytest.approx(0.716)
    assert record["varianceIFactor"] == pytest.approx(0.9)
    assert lines() == [
        "R square : 0.9 ",
        "Adjusted R square : {} ".format(record["adjustedRsq"]),
        "Predict: Mean abs Error :0.5 ",
        "Predict: Mean Squared Error :0.5 ",
        "Predict: Root Mean Squared Error :{} ".format(np.sqrt(0.5)),
        "Predict: Median absolute error :0.5 ",
        "Predict: Mean sq loss error :{} ".format(skm.mean_squared_log_error([3, 5, 7, 9], [2, 5, 8, 9])),
        "Predict: Explained variance score : 0.9 ",
    ]


def test_perfect_predictions_give_the_highest_score():
    y = [1.0, 2.0, 4.0, 8.0, 16.0]
    record = sb.regression_performance_metrics(np.zeros((5, 2)), y, y)
    assert record["testScore"] == 1 and record["rSquared"] == 1 and record["varianceIFactor"] == 1
    assert set(losses(record).values()) == {0}
    assert record["overallScore"] == pytest.approx(0.8)


@pytest.mark.parametrize("offset", [0.5, 1.5])  # R² of -0.2 and of -1.8
def test_negative_r_squared_reports_its_magnitude_up_to_one(offset, lines):
    y_test = np.array([1.0, 2.0, 3.0, 4.0])
    y_pred = np.full(4, 2.5 + offset)
    r2 = skm.r2_score(y_test, y_pred)
    record = sb.regression_performance_metrics(np.ones((4, 1)), y_pred, y_test)
    assert lines()[0] == "R square : {} ".format(abs(r2))
    assert record["rSquared"] == pytest.approx(abs(r2) if abs(r2) <= 1 else 0)


def test_adjusted_r_squared_needs_more_rows_than_predictors():
    y_test, y_pred = [1.0, 2.0, 3.0, 4.0], [1.1, 2.0, 2.9, 4.2]
    assert sb.regression_performance_metrics(np.ones((4, 3)), y_pred, y_test)["adjustedRsq"] == 0
    assert sb.regression_performance_metrics(np.ones((4, 2)), y_pred, y_test)["adjustedRsq"] != 0


def test_negative_values_give_log_error_one(lines):
    record = sb.regression_performance_metrics(np.ones((4, 1)), [-1.0, 2, 3, 4], [1.0, 2, 3, 4])
    assert losses(record)["Mean Square Log Error"] == 1
    assert "Predict: Mean sq loss error :1 " in lines()


def test_explained_variance_is_floored_at_minus_one():
    y_test, y_pred = np.array([1.0, 2.0, 3.0, 4.0]), np.array([4.0, 1.0, 5.0, -2.0])
    assert skm.explained_variance_score(y_test, y_pred) < -1
    record = sb.regression_performance_metrics(np.ones((4, 1)), y_pred, y_test)
    assert record["varianceIFactor"] == -1
    assert record["testScore"] == 0  # (-1 + R²) / 2 is never above 0


@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")
def test_undefined_and_infinite_values_become_finite(monkeypatch):
    monkeypatch.setattr(skm, "r2_score", lambda *a, **k: float("nan"))
    record = sb.regression_performance_metrics(np.ones((5, 1)), [1.0, 2, 3, 4, 6], [1.0, 2, 3, 4, 5])
    assert record["rSquared"] == record["adjustedRsq"] == record["testScore"] == record["overallScore"] == 0
    monkeypatch.undo()
    # squared errors beyond the double range; the raw loss takes the random rung
    record = sb.regression_performance_metrics(np.ones((2, 1)), [1e200, -1e200], [0.0, 0.0])
    big = np.finfo(float).max
    assert losses(record)["Mean Square Error"] == big
    assert losses(record)["Root Mean Square Error"] == big
    assert losses(record)["Mean Absolute Error"] == 1e200


# Predictions offset by a constant d from the true values 0..3: the explained variance is 1,
# |R²| > 1 is limited to 0, so the development score is 0.5 and the raw loss is 0.4 x d.
@pytest.mark.parametrize(
    "offset, scaled_loss",
    [
        (24.975, 0.999),       # 9.99 < 10
        (25, 0.1),             # 10
        (249.75, 0.999),       # 99.9 < 100
        (250, 0.1),            # 100
        (2497.5, 0.999),       # 999 < 1000
        (2500, 1000),          # 1000 stays
        (25000, 10000),        # 10000 stays
    ],
)
def test_loss_scaling_borders(offset, scaled_loss, lines):
    y_test = np.array([0.0, 1.0, 2.0, 3.0])
    record = sb.regression_performance_metrics(np.ones((4, 1)), y_test + offset, y_test)
    assert record["testScore"] == 0.5
    assert record["overallScore"] == pytest.approx(max((0.5 * 80 - scaled_loss * 20) / 100, 0))
    assert len(lines()) == 8  # no drawn number logged


@pytest.mark.parametrize("state", [1, 7, 12345])
def test_loss_above_ten_thousand_draws_a_logged_band(state, lines):
    # Put the process-wide random source in a known state and see which number it draws.
    known = random.Random(state).getstate()
    random.setstate(known)
    drawn = random.randint(1, 5)
    random.setstate(known)
    y_test = np.array([0.0, 1.0, 2.0, 3.0])
    record = sb.regression_performance_metrics(np.ones((4, 1)), y_test + 25000.5, y_test)
    assert lines()[-1] == str(drawn)
    assert record["overallScore"] == pytest.approx((0.5 * 80 - drawn / 10 * 20) / 100)


@pytest.mark.parametrize(
    "X, y_pred, y_test, error",
    [
        (np.ones((3, 1)), [1.0, 2.0], [1.0, 2.0, 3.0], ValueError),
        ([5, 6, 7], [1.0, 2.0, 3.0], [1.0, 2.0, 3.0], TypeError),  # first row has no length
    ],
)
def test_regression_failures_propagate(X, y_pred, y_test, error):
    with pytest.raises(error):
        sb.regression_performance_metrics(X, y_pred, y_test)


# --------------------------------------------------------------------------------------
# Classification


def weighted_score(accuracy, log_loss, hamming):
    loss = 40 * log_loss + (40 * hamming) / 1000
    loss = loss / 10 if loss < 10 else loss / 100 if loss < 100 else loss / 1000
    return max((accuracy * 80 - loss * 20) / 100, 0)


Y_BIN = np.array([0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 0])
P_BIN = np.array([0, 1, 1, 0, 1, 1, 1, 0, 0, 1, 0, 0])
_p1 = np.random.RandomState(3).uniform(0.05, 0.95, len(Y_BIN))
PROBS_BIN = np.column_stack([1 - _p1, _p1])


@pytest.mark.parametrize(
    "y_probs",
    [PROBS_BIN, pd.DataFrame(PROBS_BIN, columns=["no", "yes"]), PROBS_BIN.T, [PROBS_BIN]],
    ids=["rows-by-classes", "table", "classes-by-rows", "list"],
)
def test_binary_with_probabilities(y_probs, lines):
    record = sb.classification_performance_metrics(P_BIN, Y_BIN, False, True, y_probs=y_probs)
    acc = skm.accuracy_score(Y_BIN, P_BIN)
    ll = skm.log_loss(Y_BIN, PROBS_BIN)
    hl = skm.hamming_loss(Y_BIN, P_BIN)
    assert list(record) == ["testScore", "losses", "matCoeff", "rocScore", "overallScore", "f1Score"]
    assert record["testScore"] == acc
    if isinstance(y_probs, list):  # one label: its second column is the score
        ll = skm.log_loss(Y_BIN, _p1)
    assert record["losses"] == [{"name": "Log Loss", "value": round(ll, 2)},
                                {"name": "Hamming Loss", "value": round(hl, 2)}]
    assert record["matCoeff"] == pytest.approx(skm.matthews_corrcoef(Y_BIN, P_BIN))
    assert record["rocScore"] == pytest.approx(skm.roc_auc_score(Y_BIN, _p1))
    assert record["f1Score"] == pytest.approx(skm.f1_score(Y_BIN, P_BIN, average="macro"))
    assert record["overallScore"] == pytest.approx(weighted_score(acc, ll, hl))
    assert lines() == [
        "Predict: Acc score: {} ".format(acc),
        "Predict: Confusion matrix :{} ".format(skm.confusion_matrix(Y_BIN, P_BIN)),
        "Predict: Matthew's Coeff :{} ".format(record["matCoeff"]),
        "Predict: ROC AUC score : {} ".format(record["rocScore"]),
        "Predict: F1 score : {} ".format(record["f1Score"]),
        "Predict: Log loss error: {} ".format(ll),
        "Predict: Hamming loss : {} ".format(hl),
    ]


@pytest.mark.parametrize("scores", [_p1.reshape(-1, 1), _p1], ids=["column", "1-d"])
def test_single_score_column_is_the_score(scores):
    # Positive-class scores alone, as a column or one-dimensional, are used whole.
    record = sb.classification_performance_metrics(P_BIN, Y_BIN, False, True, y_probs=scores)
    assert record["rocScore"] == pytest.approx(skm.roc_auc_score(Y_BIN, _p1))
    assert losses(record)["Log Loss"] == round(skm.log_loss(Y_BIN, _p1), 2)


def test_square_probabilities_are_read_as_rows_by_classes():
    # two rows and two classes: the array is used as it is
    y_test, y_pred = np.array([0, 1]), np.array([0, 1])
    probs = np.array([[0.9, 0.1], [0.4, 0.6]])
    record = sb.classification_performance_metrics(y_pred, y_test, False, True, y_probs=probs)
    assert losses(record)["Log Loss"] == round(skm.log_loss(y_test, probs), 2)
    assert losses(record)["Log Loss"] != round(skm.log_loss(y_test, probs.T), 2)


def test_without_probabilities(lines):
    y_test = np.array(["a", "b"] * 5)
    y_pred = y_test.copy()
    y_pred[0] = "b"  # accuracy 0.9, Hamming loss 0.1
    record = sb.classification_performance_metrics(y_pred, y_test, False, True)
    assert record["rocScore"] is None
    assert losses(record) == {"Log Loss": 0, "Hamming Loss": 0.1}
    assert record["overallScore"] == pytest.approx(0.71992)
    assert "Predict: Log loss error: 0 " in lines()
    assert not any("ROC" in line for line in lines())


def test_roc_only_for_the_boolean_true(lines):
    record = sb.classification_performance_metrics(P_BIN, Y_BIN, False, 1, y_probs=PROBS_BIN)
    assert record["rocScore"] is None
    assert not any("ROC" in line for line in lines())


def test_failed_roc_and_log_loss_give_zero(lines):
    y = np.zeros(6, dtype=int)  # one class only: neither metric is defined
    record = sb.classification_performance_metrics(y, y, False, True, y_probs=PROBS_BIN[:6])
    assert record["rocScore"] == 0
    assert losses(record)["Log Loss"] == 0
    assert "Predict: ROC AUC score : 0 " in lines()
    assert "Predict: Log loss error: 0 " in lines()


def test_table_without_plain_values_is_scored_with_encoded_labels():
    class OpaqueTable(pd.DataFrame):
        @property
        def values(self):
            raise TypeError("no plain values")

    y_test = np.array(["no", "yes", "yes", "no", "yes", "no"])
    probs = OpaqueTable({"yes": [0.2, 0.7, 0.4, 0.5, 0.9, 0.1]})
    record = sb.classification_performance_metrics(y_test, y_test, False, True, y_probs=probs)
    encoded = (y_test == "yes").astype(int)
    assert record["rocScore"] == pytest.approx(skm.roc_auc_score(encoded, probs["yes"].to_numpy()))


def test_multiclass_with_probabilities():
    rng = np.random.RandomState(5)
    y_test = np.array(["cat", "dog", "owl"] * 6)
    y_pred = np.where(rng.rand(18) < 0.7, y_test, "owl")
    probs = rng.dirichlet([1, 1, 1], 18)
    record = sb.classification_performance_metrics(pd.Series(y_pred), pd.Series(y_test), False, False,
                                                   y_probs=probs)
    acc = skm.accuracy_score(y_test, y_pred)
    ll, hl = skm.log_loss(y_test, probs), skm.hamming_loss(y_test, y_pred)
    assert record["rocScore"] is None
    assert record["testScore"] == acc
    assert losses(record) == {"Log Loss": round(ll, 2), "Hamming Loss": round(hl, 2)}
    assert record["matCoeff"] == pytest.approx(skm.matthews_corrcoef(y_test, y_pred))
    assert record["f1Score"] == pytest.approx(skm.f1_score(y_test, y_pred, average="macro"))
    assert record["overallScore"] == pytest.approx(weighted_score(acc, ll, hl))


def tips_day_model():
    import plotly.data
    from sklearn.linear_model import LogisticRegression

    tips = plotly.data.tips()
    features = ["total_bill", "tip", "size"]
    return tips, features, LogisticRegression(max_iter=2000).fit(tips[features], tips["day"])


def iris_model():
    from sklearn.datasets import load_iris
    from sklearn.linear_model import LogisticRegression

    iris = load_iris(as_frame=True)
    frame = iris.frame.rename(columns={"target": "day"})  # the class column, as in tips
    features = list(iris.feature_names)
    return frame, features, LogisticRegression(max_iter=2000).fit(frame[features], frame["day"])


# A batch that lacks a class: the known class names are the log loss's labels, matched to the
# labels by their text ("2" names the class 2), so the loss is the true one over every class.
@pytest.mark.parametrize("data_set, missing_class, class_names, truth_as", [
    (tips_day_model, "Fri", ["Fri", "Sat", "Sun", "Thur"], None),
    (tips_day_model, "Fri", ["Thur", "Sun", "Fri", "Sat"], None),  # names in any order
    (iris_model, 2, ["0", "1", "2"], None),
    (iris_model, 2, [0, 1, 2], None),
    (iris_model, 2, ["0", "1", "2"], float),
    (iris_model, 0, ["0", "1", "2"], float),
])
def test_log_loss_of_a_batch_lacking_a_class_uses_the_class_names(data_set, missing_class, class_names, truth_as):
    frame, features, model = data_set()
    batch = frame[frame["day"] != missing_class]
    probs = model.predict_proba(batch[features])
    y_pred, y_test = model.predict(batch[features]), batch["day"].to_numpy()
    if truth_as is not None:
        y_test = y_test.astype(truth_as)
    record = sb.classification_performance_metrics(y_pred, y_test, False, False, y_probs=probs,
                                                   class_names=class_names)
    ll = skm.log_loss(batch["day"], probs, labels=list(model.classes_))
    hl = skm.hamming_loss(y_test, y_pred)
    assert ll > 0.1
    assert losses(record) == {"Log Loss": round(ll, 2), "Hamming Loss": round(hl, 2)}
    assert record["overallScore"] == pytest.approx(weighted_score(skm.accuracy_score(y_test, y_pred), ll, hl))
    # Without class names the labels are those of the batch, which the probabilities do not fit.
    record = sb.classification_performance_metrics(y_pred, y_test, False, False, y_probs=probs)
    assert losses(record)["Log Loss"] == 0


@pytest.mark.parametrize("rows", [8, 3])  # three labels: also as many labels as rows
def test_multilabel(rows, lines):
    rng = np.random.RandomState(rows)
    names = ["red", "green", "blue"]
    y_test = rng.randint(0, 2, (rows, 3))
    y_pred = y_test.copy()
    y_pred[0] = 1 - y_pred[0]
    p = rng.uniform(0.05, 0.95, (rows, 3))
    y_probs = [np.column_stack([1 - p[:, 0], p[:, 0]]), np.column_stack([1 - p[:, 1], p[:, 1]]),
               p[:, 2].reshape(-1, 1)]
    record = sb.classification_performance_metrics(y_pred, y_test, True, False, y_probs=y_probs,
                                                   class_names=names)
    table_test = pd.DataFrame(y_test, columns=names)
    table_pred = pd.DataFrame(y_pred, columns=names)
    acc = skm.accuracy_score(table_test, table_pred)
    ll, hl = skm.log_loss(table_test, p), skm.hamming_loss(table_test, table_pred)
    assert record["matCoeff"] is None and record["rocScore"] is None
    assert record["testScore"] == acc
    assert losses(record) == {"Log Loss": round(ll, 2), "Hamming Loss": round(hl, 2)}
    assert record["f1Score"] == pytest.approx(skm.f1_score(table_test, table_pred, average="macro"))
    assert record["overallScore"] == pytest.approx(weighted_score(acc, ll, hl))
    cm = skm.confusion_matrix(table_test.idxmax(axis=1), table_pred.idxmax(axis=1))
    assert "Predict: Confusion matrix :{} ".format(cm) in lines()
    assert not any("Matthew" in line for line in lines())


# Accuracy 0.8 and Hamming loss 0.2, with the log loss set by the test.
@pytest.mark.parametrize(
    "log_loss, overall",
    [(0.2495, 0.44024), (0.25, 0.619984), (25, 0.0), (float("nan"), 0.63984)],
)
def test_classification_loss_scaling(log_loss, overall, monkeypatch):
    monkeypatch.setattr(skm, "log_loss", lambda *a, **k: log_loss)
    y_test = np.array([0, 1] * 5)
    y_pred = y_test.copy()
    y_pred[:2] = 1 - y_pred[:2]
    record = sb.classification_performance_metrics(y_pred, y_test, False, False, y_probs=PROBS_BIN[:10])
    assert record["overallScore"] == pytest.approx(overall)
    assert losses(record)["Log Loss"] == (0 if log_loss != log_loss else round(log_loss, 2))


def test_classification_failures_propagate(monkeypatch):
    with pytest.raises(ValueError):
        sb.classification_performance_metrics([0, 1, 1], [0, 1], False, False)
    with pytest.raises(IndexError):  # a one-dimensional label entry has no second column
        sb.classification_performance_metrics(Y_BIN, Y_BIN, False, False, y_probs=[_p1])

    def broken(*a, **k):
        raise TypeError("broken log loss")

    monkeypatch.setattr(skm, "log_loss", broken)
    with pytest.raises(TypeError, match="broken log loss"):
        sb.classification_performance_metrics(P_BIN, Y_BIN, False, True, y_probs=PROBS_BIN)


# --------------------------------------------------------------------------------------
# Clustering

CLUSTER_KEYS = ["silhouetteScore", "daviesBouldinScore", "calinskiHarabaszScore"]


def test_clustering_known_values():
    record = sb.clustering_performance_metrics(pd.DataFrame({"x": [0, 0.1, 10, 10.1]}), np.array([0, 0, 1, 1]))
    assert record == {"silhouetteScore": 0.99, "daviesBouldinScore": 0.01, "calinskiHarabaszScore": 20000.0}
    assert list(record) == CLUSTER_KEYS


def test_clustering_matches_sklearn():
    rng = np.random.RandomState(2)
    X = pd.DataFrame(np.vstack([rng.normal(c, 1.0, (15, 3)) for c in (0, 4, 9)]), columns=list("abc"))
    labels = np.repeat([0, 1, 2], 15)
    record = sb.clustering_performance_metrics(X, labels)
    assert record == {
        "silhouetteScore": round(float(skm.silhouette_score(X, labels, metric="euclidean")), 2),
        "daviesBouldinScore": round(float(skm.davies_bouldin_score(X, labels)), 2),
        "calinskiHarabaszScore": round(float(skm.calinski_harabasz_score(X, labels)), 2),
    }


@pytest.mark.parametrize("labels", [np.array([3, 3, 3, 3]), np.array([], dtype=int)])
def test_fewer_than_two_clusters_not_supported(labels):
    record = sb.clustering_performance_metrics(pd.DataFrame({"x": [0.0, 1, 2, 3]}), labels)
    assert list(record) == CLUSTER_KEYS
    assert set(record.values()) == {"Not supported"}


def test_every_row_its_own_cluster_fails():
    with pytest.raises(ValueError):
        sb.clustering_performance_metrics(pd.DataFrame({"x": [0.0, 1, 2, 3]}), np.array([0, 1, 2, 3]))
