"""Stored tasks for the concept-drift and drift-report tests, made in code: a baseline data
set with its train/hold-out split, a fitted task pipeline (type casting, an exploration
step that deletes rows without `qty`, one-hot encoding and a generated feature) and a model
for a classification (texts or 0/1 flags), a regression and a multi-label task, and incoming rows with drift
planted in known features, all written with the object store."""
import logging
import types

import numpy as np
import pandas as pd
from sklearn.pipeline import Pipeline

LOG = logging.getLogger("tests.drift_reports")
INDEPENDENT = ["shop", "qty", "amount"]  # deliberately not in name order
TRAIN = list(range(100, 150))
HOLDOUT = list(range(150, 180))
MULTI_CLASSES = ["big", "many", "small"]


def rows(n, random_state, start, shift=0.0, new_shop_every=0):
    rng = np.random.RandomState(random_state)
    frame = pd.DataFrame(
        {
            "amount": rng.uniform(1 + shift, 100, n).round(3),
            "qty": rng.randint(1, 9, n).astype(float),
            "shop": rng.choice(["north", "south", "east"], n),
            "note": rng.choice(["fast delivery", "late parcel", "kind staff"], n),
            "ok": rng.choice([True, False], n),
        },
        index=np.arange(start, start + n),
    )
    frame.loc[frame.index % 7 == 0, "qty"] = np.nan
    if new_shop_every:
        frame.loc[frame.index % new_shop_every == 0, "shop"] = "west"
    return frame


# Each rule takes the shift of the concept: the incoming rows follow the rule shifted.
def label_classes(frame, shift=0.0):
    return pd.Series(np.where(frame.amount + 10 * frame.qty.fillna(4) > 90 + shift, "yes", "no"), index=frame.index)


def label_amounts(frame, shift=0.0):
    noise = np.random.RandomState(5).normal(0, 1, len(frame))
    return (frame.amount * 0.5 + frame.qty.fillna(4) * 3 - shift + noise).round(3)


def label_tags(frame, shift=0.0):
    tags = []
    for amount, qty in zip(frame.amount, frame.qty.fillna(4)):
        found = [name for name, hit in (("big", amount > 50 + shift), ("many", qty > 4)) if hit]
        tags.append(",".join(found or ["small"]))
    return pd.Series(tags, index=frame.index)


def label_flags(frame, shift=0.0):
    return (label_classes(frame, shift) == "yes").astype(int)


LABELS = {"classification": label_classes, "regression": label_amounts, "multilabel": label_tags,
          "binary": label_flags}


def task_pipeline():
    from orvalis.combo_maker import AutoGenerateTransformer
    from orvalis.imputer import Imputer
    from orvalis.level_coding import CategoricalEncoderTransformer
    from ov_core.tabular_data.transformers.type_transformer import TypeTransformer

    strategies = pd.DataFrame(
        [{"colName": "qty", "dataType": "Decimal", "missing": 1, "imputationStrategy": "delete"}]
    )
    eda = Pipeline([("eda_imputation_common", Imputer(strategies))])
    prep = Pipeline(
        [
            ("level_coding", CategoricalEncoderTransformer(LOG, {"onehot": ["shop"]}, [])),
            ("auto_add", AutoGenerateTransformer(LOG, {"taskType": "addition", "featureNames": ["amount", "qty"]})),
        ]
    )
    return Pipeline([("typecast", TypeTransformer(LOG)), ("eda_0", eda), ("training_data_prep", prep)])


def schema(target_type):
    return pd.DataFrame(
        [("amount", "Decimal"), ("qty", "Decimal"), ("shop", "Categorical"), ("note", "Text"),
         ("ok", "Boolean"), ("label", target_type)],
        columns=["colName", "dataType"],
    )


def summary_of(frame):
    """The exploration summary of the rows: one entry per column."""
    entries = []
    for name in frame.columns:
        column = frame[name]
        numeric = pd.api.types.is_numeric_dtype(column) and column.dtype != bool
        entries.append({"colName": name, "dataType": "Decimal" if numeric else "Categorical",
                        "mean": float(column.mean()) if numeric else None,
                        "median": float(column.median()) if numeric else None})
    return entries


def model_for(kind, prepared, target):
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.linear_model import LinearRegression, LogisticRegression

    if kind in ("classification", "binary"):
        return LogisticRegression(max_iter=1000).fit(prepared, target)
    if kind == "regression":
        return LinearRegression().fit(prepared, target)
    flags = pd.DataFrame({name: target.str.contains(name).astype(int) for name in MULTI_CLASSES})
    return RandomForestClassifier(n_estimators=15, random_state=0).fit(prepared, flags.values)


def stored_task(folder, kind):
    """Writes the task's baseline, split, pipeline and model; returns their paths, the
    frames and the fitted objects."""
    from modules.readwritedata.artifact_io import write_object

    baseline = rows(80, 0, 100)
    baseline["label"] = LABELS[kind](baseline)
    pipeline = task_pipeline()
    train = baseline.loc[TRAIN]
    before = pipeline[:-1].fit_transform(train.copy())
    prepared = pipeline.named_steps["training_data_prep"].fit_transform(before[sorted(INDEPENDENT)].copy())
    prepared = prepared.sort_index(axis=1)  # models see the prepared columns in name order
    model = model_for(kind, prepared, before["label"])

    incoming = rows(40, 1, 1000, shift=50.0, new_shop_every=4)
    incoming["label"] = LABELS[kind](incoming, shift=60.0)
    paths = {f"{name}_path": str(folder / f"{kind}_{name}.pkl")
             for name in ("baseline", "split", "pipeline", "model", "incoming")}
    write_object(baseline, paths["baseline_path"])
    write_object({"train": TRAIN, "holdout": HOLDOUT}, paths["split_path"])
    write_object(pipeline, paths["pipeline_path"])
    write_object(model, paths["model_path"])
    write_object(incoming, paths["incoming_path"])
    target_type = {"regression": "Decimal"}.get(kind, "Categorical")
    return types.SimpleNamespace(
        kind=kind, baseline=baseline, incoming=incoming, fitted=pipeline, estimator=model,
        algo_type="regression" if kind == "regression" else "classification",
        multilabel=kind == "multilabel", schema=schema(target_type), summary=summary_of(baseline), **paths,
    )


def prepared_rows(task, frame):
    """The rows the stored pipeline keeps, prepared for the model, computed here with the
    fitted steps themselves."""
    before = task.fitted[:-1].transform(frame.copy())
    out = task.fitted.named_steps["training_data_prep"].transform(before[sorted(INDEPENDENT)].copy())
    return out.sort_index(axis=1)
