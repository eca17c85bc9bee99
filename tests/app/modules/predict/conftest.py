"""A small task made in code for the prediction tests: incoming rows, a fitted task
pipeline (type casting, an exploration sub-pipeline with a row filter and a deleting
imputer, and a data-preparation step that encodes and generates features), and models
fitted on the prepared rows, all written with the object store."""
import logging
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.pipeline import Pipeline

LOG = logging.getLogger("tests.infer_engine")
TARGET = "label"
INDEPENDENT = ["shop", "qty", "amount"]  # deliberately not in name order


def task_rows(n=60, random_state=0):
    rng = np.random.RandomState(random_state)
    frame = pd.DataFrame(
        {
            "amount": rng.uniform(1, 100, n).round(3),
            "qty": rng.randint(1, 9, n).astype(float),
            "shop": rng.choice(["north", "south", "east"], n),
            "comment": rng.choice(["ok", "late"], n),
        },
        index=np.arange(100, 100 + n),
    )
    frame.loc[frame.index % 7 == 0, "qty"] = np.nan
    frame[TARGET] = np.where(frame.amount + 10 * frame.qty.fillna(4) > 90, "yes", "no")
    return frame


def task_pipeline():
    from orvalis.combo_maker import AutoGenerateTransformer
    from orvalis.imputer import Imputer
    from orvalis.level_coding import CategoricalEncoderTransformer
    from orvalis.row_gate import ConditionalFiltering
    from ov_core.tabular_data.transformers.type_transformer import TypeTransformer

    strategies = pd.DataFrame(
        [{"colName": "qty", "dataType": "Decimal", "missing": 1, "imputationStrategy": "delete"}]
    )
    gate = [{"method": "greaterThan", "featureName": "amount", "dataType": "Decimal", "value": 5}]
    eda = Pipeline([("row_gate", ConditionalFiltering(LOG, gate)), ("eda_imputation_common", Imputer(strategies))])
    prep = Pipeline(
        [
            ("level_coding", CategoricalEncoderTransformer(LOG, {"onehot": ["shop"]}, [])),
            ("auto_add", AutoGenerateTransformer(LOG, {"taskType": "addition", "featureNames": ["amount", "qty"]})),
        ]
    )
    return Pipeline([("typecast", TypeTransformer(LOG)), ("eda_0", eda), ("training_data_prep", prep)])


def fit_task(frame):
    """The fitted task pipeline and the prepared training rows (columns in name order)."""
    pipeline = task_pipeline()
    before = pipeline[:-1].fit_transform(frame.copy())
    prep = pipeline.named_steps["training_data_prep"]
    out = prep.fit_transform(before[sorted(INDEPENDENT)].copy())
    return pipeline, out.sort_index(axis=1), before[TARGET]


def summary_of(frame):
    """The exploration summary of the rows: one entry per column."""
    entries = []
    for name in frame.columns:
        column = frame[name]
        numeric = pd.api.types.is_numeric_dtype(column)
        entries.append(
            {
                "colName": name,
                "dataType": ("Decimal" if column.dtype.kind == "f" else "Integer") if numeric else "Categorical",
                "mean": float(column.mean()) if numeric else None,
                "median": float(column.median()) if numeric else None,
            }
        )
    return entries


@pytest.fixture(scope="session")
def ie():
    import modules.predict.infer_engine as module

    return module


@pytest.fixture(scope="session")
def task(tmp_path_factory):
    """The stored task: paths of the pipeline and of a classifier fitted on the prepared rows."""
    from sklearn.linear_model import LogisticRegression

    from modules.readwritedata.artifact_io import write_object

    folder = tmp_path_factory.mktemp("task")
    frame = task_rows()
    pipeline, prepared, target = fit_task(frame)
    model = LogisticRegression(max_iter=500).fit(prepared, target)
    paths = {"pipeline": str(folder / "pipeline.pkl"), "model": str(folder / "model.pkl")}
    write_object(pipeline, paths["pipeline"])
    write_object(model, paths["model"])
    return types.SimpleNamespace(frame=frame, prepared=prepared, target=target, classifier=model,
                                 summary=summary_of(frame), folder=folder, **paths)
