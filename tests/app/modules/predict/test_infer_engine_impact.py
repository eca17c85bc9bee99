"""Feature impact by permutation, folded onto source features, and the share of one
predicted class over the bins or categories of a feature."""
import types

import numpy as np
import pandas as pd
import pytest
import sklearn.inspection
from sklearn.compose import TransformedTargetRegressor
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from modules.readwritedata.artifact_io import write_object

from .conftest import LOG

xgboost = pytest.importorskip("xgboost")


def prediction():
    import modules.predict.infer_engine as module

    return module.PerformPrediction(LOG, "classification", None, "target")


@pytest.fixture
def importances(monkeypatch):
    """Permutation importance that answers the given means (by column name when given as a
    map) and records its input."""
    seen = {}

    def fake(estimator, X, y, **kwargs):
        seen.update(X=X, kwargs=kwargs)
        means = seen["means"]
        if isinstance(means, dict):
            means = [means[name] for name in X.columns]
        return type("Result", (), {"importances_mean": np.array(means)})()

    monkeypatch.setattr(sklearn.inspection, "permutation_importance", fake)
    return seen


@pytest.mark.parametrize(
    "columns, means, expected",
    [
        (["city___paris", "city___rome", "age", "income"], [0.2, 0.0, 0.2, -0.05],
         {"age": 50.0, "city": 25.0, "income": 0.0}),
        (["a___x", "a___y", "b"], [0.3, 0.1, 0.4], {"a": 25.0, "b": 50.0}),
        (["z", "a___b___c"], [-0.1, 0.0], {"a": 0.0, "z": 0.0}),  # nothing matters
        (["z", "a___b___c"], [0.1, 0.3], {"a": 75.0, "z": 25.0}),
    ],
)
def test_impact_is_folded_onto_source_features(importances, columns, means, expected):
    importances["means"] = dict(zip(columns, means))
    x = pd.DataFrame(np.zeros((4, len(columns))), columns=columns)
    result = prediction().get_feature_impact(LinearRegression(), x, np.zeros(4), scoring=None, iterations=3)
    assert list(importances["X"].columns) == sorted(columns)  # the model's columns in name order
    assert list(result.columns) == ["colName", "impact"] and list(result.index) == list(range(len(expected)))
    assert dict(zip(result.colName, result.impact)) == pytest.approx(expected)
    assert list(result.colName) == sorted(expected)
    assert importances["kwargs"] == {"scoring": None, "n_repeats": 3, "random_state": 0}


@pytest.mark.parametrize(
    "estimator, bare",
    [
        (xgboost.XGBClassifier(), True),
        (xgboost.XGBRegressor(), True),
        (TransformedTargetRegressor(regressor=xgboost.XGBRegressor()), True),
        (TransformedTargetRegressor(regressor=LinearRegression()), False),
        (Pipeline([("scale", StandardScaler()), ("model", xgboost.XGBRegressor())]), False),
    ],
)
def test_xgboost_models_get_the_bare_values(importances, estimator, bare):
    importances["means"] = [1.0, 1.0]
    x = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]})
    prediction().get_feature_impact(estimator, x, [0, 1])
    assert isinstance(importances["X"], np.ndarray) == bare


def test_impact_of_a_fitted_model_with_real_permutations():
    rng = np.random.RandomState(0)
    x = pd.DataFrame({"noise": rng.rand(80), "signal": rng.rand(80), "shop___a": rng.rand(80)})
    y = (x.signal > 0.5).astype(int)
    model = LogisticRegression().fit(x, y)
    cls = type(prediction())
    first = cls.get_feature_impact(model, x, y)
    assert first.equals(cls.get_feature_impact(model, x, y))  # seeded
    assert first.impact.sum() == pytest.approx(100)
    assert first.set_index("colName").impact.idxmax() == "signal"
    with pytest.raises(TypeError, match='"scoring"'):
        cls.get_feature_impact(model, x, y, scoring=5)


def test_impact_of_the_stored_task_is_folded_onto_its_input_columns(task):
    """The encoded shop columns of the prepared rows count as the one feature shop."""
    x = task.prepared
    result = type(prediction()).get_feature_impact(task.classifier, x, task.target, iterations=3)
    assert list(result.colName) == ["amount", "amount_addition_qty", "qty", "shop"]
    raw = sklearn.inspection.permutation_importance(task.classifier, x, task.target, scoring="accuracy",
                                                    n_repeats=3, random_state=0).importances_mean.clip(0)
    shop = [i for i, name in enumerate(x.columns) if name.startswith("shop___")]
    assert len(shop) == 3
    assert result.impact.iloc[-1] == pytest.approx(raw[shop].mean() / raw.sum() * 100)


# --------------------------------------------------------------------------------------
# Distribution of one predicted class

class EchoModel:
    """Predicts the prepared column "pred" (the first one in name order)."""

    def predict(self, X):
        assert list(X.columns) == sorted(X.columns)
        return X["pred"].values


def stored(tmp_path, data, split, x_rest, x_train=None, model=None):
    paths = {}
    for key, obj in {
        "data_filepath": data,
        "split_indexes": split,
        "transformed_data_path": {"x_train": x_train, "y_train": None, "x_rest": x_rest, "y_rest": None},
        "model_filepath": model or EchoModel(),
    }.items():
        paths[key] = str(tmp_path / f"{key}.pkl")
        write_object(obj, paths[key])
    return paths


def distribution(tmp_path, feature_values, predictions, feature_type, target_class, labels=None, **extra):
    labels = labels or list(range(10, 10 + len(feature_values)))
    data = pd.DataFrame({"feature": feature_values}, index=labels)
    x_rest = pd.DataFrame({"zeta": 0, "pred": predictions}, index=labels)
    paths = stored(tmp_path, data, {"train": [], "dev": labels}, x_rest)
    return prediction().feature_impact_distribution(
        **paths, feature="feature", feature_type=feature_type, independent_variables=extra.pop("iv", None),
        target_class=target_class, **extra)


@pytest.mark.parametrize(
    "values, predictions, target, expected",
    [
        (list("aaaaaaa"), ["Yes", "yes", "YES", "no", "no", "no", "no"], "YES", {"a": 42}),
        (list("bacbac"), [1, 1, 1, 0, 0, 0], "1", {"a": 50, "b": 50, "c": 50}),
        (["x", "x", None, "y"], [2.0, 2.0, 2.0, 1.0], "2", {"x": 100, "y": 0}),  # missing counts nowhere
    ],
)
def test_categorical_distribution(tmp_path, values, predictions, target, expected):
    result = distribution(tmp_path, values, predictions, "Categorical", target)
    assert list(result.columns) == ["feature", "prediction_%"]
    assert dict(zip(result.feature, result["prediction_%"])) == expected
    assert list(result.feature) == sorted(expected) and list(result.index) == list(range(len(expected)))


def test_numeric_distribution_in_bins(tmp_path):
    values = [0.0, 1, 2, 3, 4, 5, 6, 7, 8, 100]
    predictions = [1, 1, 0, 0, 0, 0, 0, 1, 1, 1]
    result = distribution(tmp_path, values, predictions, "Decimal", 1, bins=5, iv=["anything"])
    assert list(result.columns) == ["prediction_%"] and result.index.name == "cut_feature"
    assert len(result) <= 5
    assert result["prediction_%"].iloc[0] == 4 * 100 // 9 and result["prediction_%"].iloc[-1] == 100
    assert distribution(tmp_path, values, predictions, "Integer", 1, bins=5).equals(result)


@pytest.mark.parametrize("word", ["Text", "Boolean", "Datetime"])
def test_other_feature_types_give_an_empty_frame(tmp_path, word):
    assert distribution(tmp_path, ["a"], [1], word, 1).empty


def test_without_development_rows_the_training_rows_are_used(tmp_path):
    labels = [7, 3, 5]
    data = pd.DataFrame({"feature": ["a", "a", "b"]}, index=labels)
    x_train = pd.DataFrame({"pred": ["hit", "miss", "hit"]}, index=labels)
    paths = stored(tmp_path, data, {"train": labels}, x_rest=pd.DataFrame(), x_train=x_train)
    result = prediction().feature_impact_distribution(**paths, feature="feature", feature_type="Categorical",
                                                      independent_variables=[], target_class="HIT")
    assert dict(zip(result.feature, result["prediction_%"])) == {"a": 50, "b": 100}


def test_keras_network_predictions_are_class_positions(tmp_path):
    tf = pytest.importorskip("tensorflow")
    net = tf.keras.Sequential([tf.keras.layers.Input(shape=(1,)), tf.keras.layers.Dense(1, activation="sigmoid")])
    net.set_weights([np.array([[10.0]]), np.array([-5.0])])  # p >= 0.5 exactly when pred >= 0.5
    labels = [1, 2, 3, 4]
    x = pd.DataFrame({"pred": [0.0, 1.0, 1.0, 1.0]}, index=labels)
    data = pd.DataFrame({"feature": ["a", "a", "b", "b"]}, index=labels)
    paths = stored(tmp_path, data, {"dev": labels}, x)
    paths["model_filepath"] = str(tmp_path / "net.h5")
    write_object(type("Holder", (), {"model": net})(), paths["model_filepath"])
    result = prediction().feature_impact_distribution(**paths, feature="feature", feature_type="Categorical",
                                                      independent_variables=None, target_class=1)
    assert list(result["prediction_%"]) == [50, 100]


def test_xgboost_model_and_unreadable_model(tmp_path):
    labels = list(range(1, 41))
    x = pd.DataFrame({"pred": [0.0, 1.0] * 20}, index=labels)
    model = xgboost.XGBClassifier(n_estimators=3).fit(x.values, [0, 1] * 20)
    assert list(model.predict(x.values[:2])) == [0, 1]
    data = pd.DataFrame({"feature": ["a"] * 20 + ["b"] * 20}, index=labels)
    paths = stored(tmp_path, data, {"dev": labels}, x, model=model)
    result = prediction().feature_impact_distribution(**paths, feature="feature", feature_type="Categorical",
                                                      independent_variables=None, target_class="1")
    assert list(result["prediction_%"]) == [50, 50]
    paths["model_filepath"] = 5
    assert prediction().feature_impact_distribution(**paths, feature="feature", feature_type="Categorical",
                                                    independent_variables=None, target_class="1") is None


# --------------------------------------------------------------------------------------
# XGBoost on the tips data, prepared by the stored task pipeline

TIPS_FEATURES = ["total_bill", "tip", "size", "sex", "day"]  # as the host lists them, not in name order


@pytest.fixture(scope="module")
def tips_task(tmp_path_factory):
    """The tips rows, the stored task pipeline (categories one-hot encoded after the numeric
    columns), the rows as `transform_data` prepares them, and the target: dinner or lunch."""
    plotly_data = pytest.importorskip("plotly.data")
    from orvalis.level_coding import CategoricalEncoderTransformer
    from ov_core.tabular_data.transformers.type_transformer import TypeTransformer

    from .conftest import summary_of

    tips = plotly_data.tips()
    tips.index = tips.index + 1000
    prep = Pipeline([("level_coding", CategoricalEncoderTransformer(LOG, {"onehot": ["day", "sex"]}, []))])
    pipeline = Pipeline([("typecast", TypeTransformer(LOG)), ("training_data_prep", prep)])
    before = pipeline[:-1].fit_transform(tips.copy())
    training = prep.fit_transform(before[sorted(TIPS_FEATURES)].copy()).sort_index(axis=1)
    path = str(tmp_path_factory.mktemp("tips") / "pipeline.pkl")
    write_object(pipeline, path)
    service = type(prediction())(LOG, "classification", path, "time")
    prepared, dropped = service.transform_data(tips.copy(), list(TIPS_FEATURES), eda_summary=summary_of(tips))
    assert not isinstance(prepared, str), prepared
    assert len(dropped) == 0 and list(prepared.columns) != sorted(prepared.columns)
    assert sorted(prepared.columns) == list(training.columns)
    target = (tips["time"] == "Dinner").astype(int)
    return types.SimpleNamespace(rows=tips, training=training, prepared=prepared.set_axis(tips.index), target=target)


def tips_model(task, fitted_on):
    """An XGBoost classifier fitted on the training columns in name order as plain values
    (no recorded names), or on a frame of them in another order (names recorded)."""
    model = xgboost.XGBClassifier(n_estimators=20, max_depth=3, random_state=0)
    if fitted_on == "values":
        return model.fit(task.training.to_numpy(), task.target), task.training.columns
    columns = list(reversed(task.training.columns))
    return model.fit(task.training[columns], task.target), columns


@pytest.mark.parametrize("fitted_on", ["values", "frame"])
def test_xgboost_impact_on_transformed_tips_follows_the_training_columns(tips_task, fitted_on):
    model, columns = tips_model(tips_task, fitted_on)
    got = type(prediction()).get_feature_impact(model, tips_task.prepared, tips_task.target, iterations=3)

    rows = tips_task.prepared[list(columns)]
    hand = sklearn.inspection.permutation_importance(
        model, rows.to_numpy() if fitted_on == "values" else rows, tips_task.target, scoring="accuracy",
        n_repeats=3, random_state=0).importances_mean.clip(0)
    impact = pd.Series(hand, index=[c.split("___")[0] for c in columns])
    share = (impact.groupby(level=0).mean() / impact.sum() * 100).fillna(0)
    assert list(got.colName) == ["day", "sex", "size", "tip", "total_bill"]
    np.testing.assert_allclose(got.impact.to_numpy(), share.sort_index().to_numpy())
    assert got.set_index("colName").impact.idxmax() == "day"   # Thursday lunches, weekend dinners


@pytest.mark.parametrize("fitted_on", ["values", "frame"])
def test_xgboost_distribution_on_transformed_tips_follows_the_training_columns(tmp_path, tips_task, fitted_on):
    model, columns = tips_model(tips_task, fitted_on)
    labels = list(tips_task.rows.index[::2])
    paths = stored(tmp_path, tips_task.rows, {"train": [], "dev": labels}, tips_task.prepared, model=model)
    got = prediction().feature_impact_distribution(**paths, feature="day", feature_type="Categorical",
                                                   independent_variables=None, target_class="1")

    rows = tips_task.prepared.loc[labels, list(columns)]
    hits = pd.Series(model.predict(rows.to_numpy() if fitted_on == "values" else rows) == 1, index=labels)
    day = tips_task.rows.loc[labels, "day"]
    expected = hits.groupby(day).sum() * 100 // hits.groupby(day).size()
    assert dict(zip(got.day, got["prediction_%"])) == expected.to_dict()
