"""Concept drift: the stored pipeline and model on raw rows, and one metric on the hold-out
rows against the incoming rows."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn import metrics

from app.modules.drift.target_shift import ConceptDriftV2
from tests.app.modules.drift import public_tasks
from tests.app.modules.drift.stored_tasks import HOLDOUT, INDEPENDENT, MULTI_CLASSES, prepared_rows

LABELS = ["Holdout from baseline", "Incoming"]


def concept(task, **changes):
    args = dict(model_path=task.model_path, pipeline_path=task.pipeline_path, algo_type=task.algo_type,
                dep_variable="label", indep_variable=list(INDEPENDENT), is_multilabel=task.multilabel,
                eda_summary=task.summary)
    args.update(changes)
    return ConceptDriftV2(**args)


def test_settings_are_kept_as_given(stored):
    task = stored["classification"]
    indep = list(INDEPENDENT)
    runner = ConceptDriftV2("m", "p", "Classification", "label", indep, False, [{"colName": "qty"}])
    assert runner.indep_variable is indep
    assert runner.execute_pretraining_transformer is False
    assert vars(runner) == {"model_path": "m", "pipeline_path": "p", "algo_type": "Classification",
                            "dep_variable": "label", "indep_variable": indep, "is_multilabel": False,
                            "eda_summary": [{"colName": "qty"}], "execute_pretraining_transformer": False}
    assert list(vars(concept(task, execute_pretraining_transformer=True))) == list(vars(runner))


@pytest.mark.parametrize("kind", ["classification", "regression"])
def test_predictions_carry_the_labels_of_the_prepared_rows(stored, kind):
    task = stored[kind]
    rows = task.incoming.copy()
    result, dropped = concept(task).transform_and_predict(rows, ["no", "yes"] if kind == "classification" else None)

    kept = task.incoming.index[task.incoming.qty.notna()]
    assert list(dropped) == list(task.incoming.index[task.incoming.qty.isna()])
    assert list(result) == ["probabilities", "predictions"]
    assert list(result["predictions"].index) == list(kept)
    expected = task.estimator.predict(prepared_rows(task, task.incoming))
    if kind == "classification":
        assert list(result["predictions"].predicted_value) == list(expected)
        assert list(result["probabilities"].index) == list(kept)
    else:
        np.testing.assert_allclose(result["predictions"].predicted_value, expected, atol=1e-4)
        assert result["probabilities"] is None


def test_failures_come_back_as_texts(stored, tmp_path):
    task = stored["classification"]
    # The transformation refuses rows without a needed feature; the model is never read.
    text = concept(task, model_path=str(tmp_path / "absent.pkl")).transform_and_predict(
        task.incoming.drop(columns=["qty"]), ["no", "yes"])
    assert text == "The data does not have the required features - qty"
    # A model that cannot be read: the prediction service logs, the runner answers a text.
    text = concept(task, model_path=str(tmp_path / "absent.pkl")).transform_and_predict(task.incoming.copy(), ["no", "yes"])
    assert text == "The model could not predict the transformed data."


def plain_side(task, frame, targets):
    """Targets, predictions and probabilities of the rows a side scores, computed with the
    fitted objects directly."""
    frame = frame[targets.notna()]
    kept = frame[frame.qty.notna()]
    prepared = prepared_rows(task, kept)
    # Prediction gives probabilities rounded to 4 places.
    probabilities = task.estimator.predict_proba(prepared).round(4) if hasattr(task.estimator, "predict_proba") else None
    predictions = task.estimator.predict(prepared)
    if predictions.dtype.kind == "f":
        predictions = predictions.round(4)  # as prediction gives them
    return targets.loc[kept.index], predictions, probabilities


def plain_metric(word, targets, predictions, probabilities, classes):
    return {
        "accuracy": lambda: metrics.accuracy_score(targets, predictions) * 100,
        "f1_score": lambda: metrics.f1_score(targets, predictions, average="macro") * 100,
        "roc": lambda: metrics.roc_auc_score(targets == classes[-1], probabilities[:, -1]) * 100,
        "log_loss_error": lambda: metrics.log_loss(targets, probabilities, labels=classes),
        "r2": lambda: metrics.r2_score(targets, predictions) * 100,
        "mae": lambda: metrics.mean_absolute_error(targets, predictions),
        "mse": lambda: metrics.mean_squared_error(targets, predictions),
        "rmse": lambda: np.sqrt(metrics.mean_squared_error(targets, predictions)),
    }[word]()


@pytest.mark.parametrize(
    "kind, metric",
    [("classification", "accuracy"), ("classification", "F1_Score"), ("classification", "roc"),
     ("classification", "log_loss_error"), ("regression", "r2"), ("regression", "mae"),
     ("regression", "mse"), ("regression", "RMSE")],
)
def test_one_metric_on_both_sides(stored, kind, metric):
    task = stored[kind]
    holdout = task.baseline.loc[HOLDOUT]
    holdout_y = holdout.label.copy()
    holdout_y.iloc[:3] = np.nan
    serving = task.incoming.copy()
    serving.loc[serving.index[:4], "label"] = np.nan
    expected_holdout = plain_side(task, holdout, holdout_y)
    expected_incoming = plain_side(task, serving, serving.label)

    # A single-label task predicts with the hold-out classes, whatever names are given.
    got = concept(task).performance_evaluation(holdout[INDEPENDENT], holdout_y, serving, metric,
                                               class_names=["ignored"])

    assert list(got.index) == LABELS
    # The hold-out targets lose their missing entries in place.
    assert len(holdout_y) == len(HOLDOUT) - 3 and holdout_y.notna().all()
    classes = sorted(holdout.label.dropna().unique()) if kind == "classification" else None
    expected = [round(plain_metric(metric.lower(), *side, classes), 2) for side in (expected_holdout, expected_incoming)]
    assert list(got) == pytest.approx(expected, abs=1e-9)
    # The drift is planted: the model does worse on the incoming rows.
    if metric.lower() in ("accuracy", "r2"):
        assert got["Incoming"] < got["Holdout from baseline"]


def test_no_comparison_where_none_can_be_made(stored, caplog):
    task = stored["classification"]
    holdout = task.baseline.loc[HOLDOUT]
    holdout_y = holdout.label.copy()
    holdout_y.iloc[0] = np.nan
    runner = concept(task)

    # Incoming rows without the target: nothing is changed but the column names.
    assert runner.performance_evaluation(holdout[INDEPENDENT], holdout_y, task.incoming.drop(columns=["label"]),
                                         "accuracy") == {}
    assert holdout_y.isna().sum() == 1
    # A side that cannot be transformed: the pipeline needs a feature the rows lack.
    assert runner.performance_evaluation(holdout[INDEPENDENT], holdout.label.copy(),
                                         task.incoming.drop(columns=["qty"]), "accuracy") == {}
    # A metric word the task has no value for.
    with caplog.at_level(logging.WARNING):
        assert runner.performance_evaluation(holdout[INDEPENDENT], holdout.label.copy(), task.incoming.copy(),
                                             "precision") == {}
        assert concept(stored["regression"]).performance_evaluation(
            holdout[INDEPENDENT], stored["regression"].baseline.loc[HOLDOUT].label.copy(),
            stored["regression"].incoming.copy(), "roc") == {}
    assert sum("cannot be computed" in r.getMessage() for r in caplog.records) == 2


def test_multilabel_flags_follow_the_prediction_columns(stored):
    task = stored["multilabel"]
    holdout = task.baseline.loc[HOLDOUT]
    runner = concept(task)
    # Class names given out of order: flags are matched to the predicted classes by name.
    shuffled = ["small", "big", "many"]
    got = runner.performance_evaluation(holdout[INDEPENDENT], holdout.label.copy(), task.incoming.copy(),
                                        "accuracy", class_names=shuffled)

    def plain(frame):
        kept = frame[frame.qty.notna()]
        flags = np.array([[int(name in text) for name in MULTI_CLASSES] for text in kept.label])
        return metrics.accuracy_score(flags, task.estimator.predict(prepared_rows(task, kept))) * 100

    assert list(got) == pytest.approx([round(plain(holdout), 2), round(plain(task.incoming), 2)])


@pytest.mark.parametrize("kind, metric, incoming_rows, reason", [
    ("classification", "roc", "one class", "Only one class"),
    ("binary", "roc", "one class", "Only one class"),
    ("regression", "r2", "one row", "not defined for these rows"),
])
def test_a_metric_the_batch_does_not_admit_gives_no_comparison(stored, caplog, kind, metric, incoming_rows, reason):
    task = stored[kind]
    holdout = task.baseline.loc[HOLDOUT]
    serving = task.incoming[task.incoming.qty.notna()].copy()
    if incoming_rows == "one class":
        serving["label"] = serving.label.iloc[0]
    else:
        serving = serving.iloc[:1]
    with caplog.at_level(logging.WARNING):
        got = concept(task).performance_evaluation(holdout[INDEPENDENT], holdout.label.copy(), serving, metric)
    assert got == {}
    [warning] = [r.getMessage() for r in caplog.records if "cannot be computed" in r.getMessage()]
    assert reason in warning and "incoming rows" in warning


def test_an_absent_target_without_the_task_summary_says_so(stored):
    task = stored["regression"]
    outcome = concept(task, eda_summary=None).transform_and_predict(task.incoming.drop(columns=["label"]), None)
    assert outcome == ("The task's summary (eda_summary) is needed to fill the absent target column 'label' "
                       "with its mean, but the task has no summary.")
    # with the summary the column is filled and the rows are predicted
    predicted, dropped = concept(task).transform_and_predict(task.incoming.drop(columns=["label"]), None)
    assert len(predicted["predictions"]) + len(dropped) == len(task.incoming)


def breast_cancer_runner(task):
    return ConceptDriftV2(task.model_path, task.pipeline_path, "classification", public_tasks.TARGET,
                          list(public_tasks.FEATURES), False, task.summary)


@pytest.mark.parametrize("metric", ["accuracy", "f1_score", "roc", "log_loss_error"])
@pytest.mark.parametrize("incoming_form", ["text", "float with missing"])
def test_incoming_targets_take_the_model_classes_by_their_text(breast_cancer, metric, incoming_form):
    # A model trained on the integers 0 and 1; the incoming targets arrive as "0"/"1", or as
    # 0.0/1.0 in a column with missing values.
    task = breast_cancer
    incoming = task.rest.copy()
    matched = incoming.target.copy()
    if incoming_form == "text":
        incoming["target"] = incoming.target.astype(str)
    else:
        incoming["target"] = incoming.target.astype(float)
        incoming.loc[incoming.index[:3], "target"] = np.nan
        matched = matched.iloc[3:]
    holdout = task.frame.loc[task.holdout]

    got = breast_cancer_runner(task).performance_evaluation(holdout[public_tasks.FEATURES], holdout.target.copy(),
                                                            incoming, metric)

    def plain(frame, truth):
        prepared = public_tasks.prepared_rows(task, frame)
        probabilities = task.estimator.predict_proba(prepared).round(4)
        return plain_metric(metric, truth, task.estimator.predict(prepared), probabilities, [0, 1])

    expected = [round(plain(holdout, holdout.target), 2), round(plain(task.rest.loc[matched.index], matched), 2)]
    assert list(got) == pytest.approx(expected, abs=1e-9)


def test_a_target_of_no_class_that_the_metric_refuses_gives_a_warning(breast_cancer, caplog):
    task = breast_cancer
    incoming = task.rest.copy()
    incoming["target"] = incoming.target.astype(str)
    incoming.loc[incoming.index[:2], "target"] = "unknown"  # scored as the label it is
    holdout = task.frame.loc[task.holdout]
    with caplog.at_level(logging.WARNING):
        got = breast_cancer_runner(task).performance_evaluation(holdout[public_tasks.FEATURES],
                                                                holdout.target.copy(), incoming, "accuracy")
    assert got == {}
    [warning] = [r.getMessage() for r in caplog.records if "cannot be computed" in r.getMessage()]
    # the reason is the scoring library's: labels of two types cannot be ordered
    assert "'accuracy'" in warning and "incoming rows" in warning and "not supported between" in warning
