"""A stored classification task on scikit-learn's breast-cancer data, whose target is the
integer 0/1 label: the baseline rows with their split, a fitted task pipeline (type casting
and standard scaling) and a logistic regression, written with the object store."""
import logging
import types

import numpy as np
import pandas as pd
from sklearn.pipeline import Pipeline

LOG = logging.getLogger("tests.drift_public")
FEATURES = ["mean radius", "mean texture", "mean smoothness", "mean concavity"]
TARGET = "target"


def breast_cancer_frame():
    from sklearn.datasets import load_breast_cancer

    data = load_breast_cancer(as_frame=True)
    return data.frame[FEATURES + [TARGET]].copy()


def breast_cancer_task(folder):
    """The task fitted on 350 rows drawn at random, with 120 hold-out rows; the other rows
    (`rest`) are left for incoming batches."""
    from sklearn.linear_model import LogisticRegression

    from modules.readwritedata.artifact_io import write_object
    from orvalis import NumericalTransformation
    from ov_core.tabular_data.transformers.type_transformer import TypeTransformer

    frame = breast_cancer_frame()
    order = np.random.RandomState(0).permutation(len(frame))
    train, holdout = sorted(order[:350].tolist()), sorted(order[350:470].tolist())
    prep = Pipeline([("scaling", NumericalTransformation(method="standard_scaler"))])
    pipeline = Pipeline([("typecast", TypeTransformer(LOG)), ("training_data_prep", prep)])
    before = pipeline[:-1].fit_transform(frame.loc[train].copy())
    prepared = pipeline.named_steps["training_data_prep"].fit_transform(before[sorted(FEATURES)].copy())
    model = LogisticRegression(max_iter=1000).fit(prepared.sort_index(axis=1), before[TARGET])

    paths = {f"{name}_path": str(folder / f"breast_cancer_{name}.pkl") for name in ("baseline", "split", "pipeline", "model")}
    write_object(frame, paths["baseline_path"])
    write_object({"train": train, "holdout": holdout}, paths["split_path"])
    write_object(pipeline, paths["pipeline_path"])
    write_object(model, paths["model_path"])
    schema = pd.DataFrame([(name, "Decimal") for name in FEATURES] + [(TARGET, "Categorical")],
                          columns=["colName", "dataType"])
    summary = [{"colName": name, "dataType": "Decimal", "mean": float(frame[name].mean()),
                "median": float(frame[name].median())} for name in FEATURES + [TARGET]]
    return types.SimpleNamespace(frame=frame, holdout=holdout, rest=frame.drop(train + holdout), fitted=pipeline, estimator=model, schema=schema,
                                 summary=summary, **paths)


def prepared_rows(task, frame):
    """The rows as the task's model sees them, prepared here with the fitted step."""
    prepared = task.fitted.named_steps["training_data_prep"].transform(frame[sorted(FEATURES)].copy())
    return prepared.sort_index(axis=1)
