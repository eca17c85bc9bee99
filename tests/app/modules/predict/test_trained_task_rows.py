"""A task trained by the training service with its features listed out of name order, whose
preparation starts with a generated feature followed by date parts (both change the frame
they are given): every part that runs the stored preparation step and model afterwards (the
step preview, prediction, feature impact, concept drift) hands them the rows as training
did, gives the values of the fitted steps applied by hand, and never leaves a scikit-learn
model to read its columns by position."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.feature_selection import SelectKBest, f_classif
from sklearn.inspection import permutation_importance
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.pipeline import Pipeline

from app.modules.drift.target_shift import ConceptDriftV2
from app.modules.training.fit_bench import TrainingUtilities
from modules.predict.flow_aids import filter_pipeline, generate_training_pipeline_preview
from modules.predict.infer_engine import PerformPrediction
from modules.readwritedata.artifact_io import write_object
from orvalis import NumericalTransformation
from orvalis.calendar_parts import DateTransformer
from orvalis.combo_maker import AutoGenerateTransformer
from orvalis.imputer import Imputer
from orvalis.level_coding import CategoricalEncoderTransformer
from ov_core.tabular_data.transformers.type_transformer import TypeTransformer

# A model that reads its inputs by position instead of by name is a fault here.
pytestmark = [
    pytest.mark.filterwarnings("error:X does not have valid feature names"),
    pytest.mark.filterwarnings("error:X has feature names, but"),
]

LOG = logging.getLogger("tests.trained_task_rows")
FEATURES = ["total_bill", "tip", "sex", "smoker", "day", "size", "visit"]  # as the host lists them
TARGET = "time"
CLASSES = ["Dinner", "Lunch"]
SELECTION = {"featureSelectionMethod": "SelectKBest", "scoringFunction": "f_classif",
             "featurePercentage": None, "nFeaturesToSelect": 8}


def visits(n=240, random_state=0, start=0, late=0.0):
    """Restaurant bills: amounts, categories, a visit time, and whether it was dinner."""
    rng = np.random.RandomState(random_state)
    bill = rng.gamma(4.0, 5.0, n).round(2)
    frame = pd.DataFrame(
        {
            "total_bill": bill,
            "tip": (bill * rng.uniform(0.08, 0.25, n)).round(2),
            "sex": rng.choice(["Female", "Male"], n),
            "smoker": rng.choice(["No", "Yes"], n),
            "day": rng.choice(["Thur", "Fri", "Sat", "Sun"], n),
            "size": rng.randint(1, 7, n).astype(float),
            "visit": pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.randint(0, 365 * 24, n), unit="h"),
        },
        index=np.arange(start, start + n),
    )
    frame.loc[frame.index % 11 == 0, "tip"] = np.nan
    score = frame.total_bill / 10 + frame["size"] + (frame.day.isin(["Sat", "Sun"])) * 2 + rng.normal(0, 1, n) + late
    frame[TARGET] = np.where(score > 5, "Dinner", "Lunch")
    return frame


def task_pipeline():
    strategies = pd.DataFrame([{"colName": "tip", "dataType": "Decimal", "missing": 1, "imputationStrategy": "median"}])
    prep = Pipeline([
        ("auto_addition", AutoGenerateTransformer(LOG, {"taskType": "addition", "featureNames": ["total_bill", "tip"]})),
        ("date_component_generate", DateTransformer(LOG, {"featureNames": ["visit"]}, {"visit": ["quarter", "day_name"]})),
        ("level_coding", CategoricalEncoderTransformer(
            LOG, {"onehot": ["day", "visit___day_name"], "ordinal": ["smoker"], "binary": ["sex"]},
            [{"col": "smoker", "mapping": {"No": 1, "Yes": 2}}])),
        ("feature_scaling", NumericalTransformation(features=["total_bill", "total_bill_addition_tip"],
                                                    method="minmax_scaler")),
        ("column_pick", SelectKBest(f_classif, k=8).set_output(transform="pandas")),
    ])
    return Pipeline([("typecast", TypeTransformer(LOG)), ("eda_0", Pipeline([("eda_imputation_common", Imputer(strategies))])),
                     ("training_data_prep", prep)])


def summary_of(frame):
    entries = []
    for name in frame.columns:
        numeric = pd.api.types.is_float_dtype(frame[name])
        entries.append({"colName": name, "dataType": "Decimal" if numeric else "Categorical",
                        "mean": float(frame[name].mean()) if numeric else None,
                        "median": float(frame[name].median()) if numeric else None})
    return entries


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """The task as the training service leaves it, stored as the host stores it."""
    folder = tmp_path_factory.mktemp("trained_task")
    data = visits()
    utilities = TrainingUtilities(logger=LOG, dependent_var=TARGET, independent_feature_list=FEATURES, test_size=25,
                                  algo_type="classification", inverse_log_value=None, n_splits=2)
    out = utilities.refit_or_transform(task_pipeline(), LogisticRegression(max_iter=2000), "file", True, str(folder),
                                       None, None, [], "logistic regression", df=data.copy())
    assert not isinstance(out, str), out
    paths = {"pipeline": str(folder / "pipeline.pkl"), "model": str(folder / "model.pkl")}
    write_object(out["pipeline"], paths["pipeline"])
    write_object(out["model"], paths["model"])
    out["paths"] = paths
    out["raw"] = data
    return out


def by_hand(trained, rows, upto=None):
    """The rows through the fitted exploration step and the first steps of the fitted
    preparation, each applied to the columns in name order."""
    pipeline = trained["pipeline"]
    explored = pipeline.named_steps["eda_0"].transform(rows.copy())
    prep = pipeline.named_steps["training_data_prep"]
    steps = prep.steps if upto is None else prep.steps[:[n for n, _ in prep.steps].index(upto) + 1]
    return Pipeline(steps).transform(explored[sorted(FEATURES)].copy())


def test_training_fits_the_model_on_the_prepared_columns_in_name_order(trained):
    model, X_train = trained["model"], trained["X_train"]
    assert list(model.feature_names_in_) == sorted(X_train.columns) == list(X_train.columns)
    expected = by_hand(trained, trained["raw"].loc[trained["split_dict"]["train"]])
    pd.testing.assert_frame_equal(X_train, expected.sort_index(axis=1), check_dtype=False)
    assert trained["df"].columns.tolist() == visits().columns.tolist()  # the training frame is left as it was


@pytest.mark.parametrize("step, operation", [
    ("auto_", "addition"), ("date_component_generate", None), ("level_coding", None),
    ("feature_scaling", None), ("column_pick", None),
])
def test_each_preview_step_shows_what_the_fitted_steps_give(trained, step, operation):
    rows = visits(n=30, random_state=4, start=5000)
    before = rows.copy()
    got = generate_training_pipeline_preview(rows, trained["pipeline"], list(FEATURES), SELECTION, step,
                                             auto_operation_name=operation)
    pd.testing.assert_frame_equal(rows, before)
    cut = filter_pipeline(trained["pipeline"].named_steps["training_data_prep"], step,
                          "task_type" if operation else None, operation)
    expected = by_hand(trained, rows.head(5), upto=cut.steps[-1][0])
    assert got["shape"] == {"row": 30, "column": expected.shape[1]}
    assert got["columnList"] and set(got["columnList"]) <= set(expected.columns)
    shown = expected[got["columnList"]].astype(object)
    assert got["data"] == shown.where(shown.notna(), "").to_dict("records")


def test_prediction_gives_the_fitted_model_on_the_fitted_steps(trained):
    rows = visits(n=40, random_state=9, start=7000)
    service = PerformPrediction(LOG, "classification", trained["paths"]["pipeline"], TARGET)
    prepared, dropped = service.transform_data(rows.copy(), list(FEATURES), eda_summary=summary_of(visits()))
    assert not isinstance(prepared, str), prepared
    assert len(dropped) == 0
    result = service.predict(prepared.copy(), trained["paths"]["model"], class_names=list(CLASSES))
    assert result is not None

    model = trained["model"]
    X = by_hand(trained, rows)[list(model.feature_names_in_)]
    np.testing.assert_array_equal(result["predictions"]["predicted_value"], model.predict(X))
    np.testing.assert_allclose(result["probabilities"].to_numpy(), np.round(model.predict_proba(X), 4))
    assert list(result["probabilities"].columns) == [f"prediction_probability_class__{c}" for c in CLASSES]


def test_feature_impact_reads_the_columns_by_name_in_any_order(trained):
    model, X, y = trained["model"], trained["X_holdout"], trained["y_holdout"]
    shuffled = X[list(reversed(X.columns))]
    got = PerformPrediction.get_feature_impact(model, shuffled, y, scoring="accuracy", iterations=3)
    expected = PerformPrediction.get_feature_impact(model, X, y, scoring="accuracy", iterations=3)
    pd.testing.assert_frame_equal(got, expected)

    hand = permutation_importance(model, X, y, scoring="accuracy", n_repeats=3, random_state=0)
    impact = pd.Series(hand.importances_mean.clip(0), index=[c.split("___")[0] for c in X.columns])
    share = (impact.groupby(level=0).mean() / impact.sum() * 100).fillna(0)
    np.testing.assert_allclose(got.set_index("colName")["impact"].sort_index(), share.sort_index())


def test_concept_drift_scores_the_stored_model_on_the_fitted_steps(trained):
    raw = trained["raw"]
    holdout = raw.loc[trained["split_dict"]["holdout"]]
    incoming = visits(n=60, random_state=12, start=9000, late=3.0)
    drift = ConceptDriftV2(trained["paths"]["model"], trained["paths"]["pipeline"], "classification", TARGET,
                           list(FEATURES), False, summary_of(raw))
    got = drift.performance_evaluation(holdout[FEATURES].copy(), holdout[TARGET].copy(), incoming.copy(), "accuracy",
                                       list(CLASSES))

    model = trained["model"]
    names = list(model.feature_names_in_)

    def accuracy(frame):
        return round(float(np.mean(model.predict(by_hand(trained, frame)[names]) == frame[TARGET].to_numpy())) * 100, 2)

    assert got.to_dict() == {"Holdout from baseline": accuracy(holdout), "Incoming": accuracy(incoming)}


# A model's own column order

def fitted_on(columns, model):
    frame = pd.DataFrame({"a": [0.0, 1, 2, 3, 4, 5], "b": [5.0, 3, 4, 1, 0, 2], "c": [1.0, 1, 0, 0, 1, 0]})
    target = frame["a"] * 2 - frame["b"] if isinstance(model, LinearRegression) else (frame["a"] > frame["b"]).astype(int)
    data = frame[columns] if columns else frame[["a", "b"]].to_numpy()
    return model.fit(data, target)


@pytest.mark.parametrize("columns, given, algo_type, model", [
    (["b", "a"], ["a", "b"], "regression", LinearRegression()),        # fitted out of name order
    (["b", "a"], ["a", "b", "c"], "classification", LogisticRegression()),  # the frame holds one more column
    (None, ["a", "b"], "regression", LinearRegression()),              # fitted on plain values
], ids=["other-order", "extra-column", "values"])
def test_a_model_gets_its_inputs_by_name_when_it_knows_them(tmp_path, columns, given, algo_type, model):
    model = fitted_on(columns, model)
    rows = pd.DataFrame({"c": [0.0, 1.0], "b": [2.0, 0.5], "a": [1.0, 4.0]})[given]
    expected = model.predict(rows[columns] if columns else rows[["a", "b"]].to_numpy())
    got = PerformPrediction(LOG, algo_type, None, "target").predict(rows.copy(), str(tmp_path / "m.pkl"), model=model,
                                                                   class_names=[0, 1])
    np.testing.assert_allclose(got["predictions"]["predicted_value"], np.round(expected, 4))



# Keras networks write no progress bar into the host's log

def network(wrapped):
    from keras.wrappers.scikit_learn import KerasClassifier
    from tensorflow import keras

    def build():
        keras.utils.set_random_seed(0)
        model = keras.Sequential([keras.layers.Input(shape=(2,)), keras.layers.Dense(1, activation="sigmoid")])
        model.compile(loss="binary_crossentropy", optimizer="adam")
        return model

    X, y = np.array([[0.0, 1.0], [1.0, 0.0], [0.5, 0.5], [1.0, 1.0]]), np.array([0, 1, 0, 1])
    model = KerasClassifier(build_fn=build, epochs=1, verbose=0) if wrapped else build()
    model.fit(X, y, epochs=1, verbose=0)
    return model


@pytest.mark.parametrize("algo_type, wrapped", [("classification", False), ("classification", True),
                                                ("regression", False)])
def test_a_network_predicts_without_a_progress_bar(capfd, tmp_path, algo_type, wrapped):
    model = network(wrapped)
    rows = pd.DataFrame({"b": [0.2, 0.9, 0.4], "a": [0.1, 0.3, 0.8]})
    capfd.readouterr()
    got = PerformPrediction(LOG, algo_type, None, TARGET).predict(rows, str(tmp_path / "net.h5"), model=model,
                                                                  class_names=[0, 1])
    assert got is not None and len(got["predictions"]) == 3
    assert (got["probabilities"] is None) is (algo_type == "regression")
    assert "step" not in capfd.readouterr().out
