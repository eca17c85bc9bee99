"""Small task data and task pipelines for the training tests."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.pipeline import Pipeline

from orvalis.combo_maker import AutoGenerateTransformer
from orvalis.level_coding import CategoricalEncoderTransformer
from ov_core.tabular_data.transformers.type_transformer import TypeTransformer

LOG = logging.getLogger("tests.fit_bench")

FEATURES = ["qty", "amount", "shop"]


def task_frame(n=60, random_state=0, start=0):
    """Sales rows: two numeric features, a categorical one, a numeric and a class target."""
    rng = np.random.RandomState(random_state)
    amount = rng.uniform(1, 100, n).round(2)
    qty = rng.randint(1, 9, n).astype(float)
    shop = rng.choice(["north", "south", "east"], n)
    return pd.DataFrame(
        {
            "qty": qty,
            "amount": amount,
            "shop": shop,
            "price": (amount * 1.5 + qty * 4 + (shop == "north") * 20 + rng.normal(0, 1, n)).round(3),
            "label": np.where(amount + 10 * qty > 90, "high", "low"),
        },
        index=np.arange(start + 1000, start + 1000 + n),
    )


def preparation():
    """A preparation step whose output columns are not in name order: a generated feature
    follows its sources and the one-hot columns are appended on the right."""
    return Pipeline(
        [
            ("auto_sum", AutoGenerateTransformer(LOG, {"taskType": "addition", "featureNames": ["qty", "amount"]})),
            ("level_coding", CategoricalEncoderTransformer(LOG, {"onehot": ["shop"]}, [])),
        ]
    )


def task_pipeline(frame=None, target="price", extra_steps=()):
    """typecast, optional further pre-training steps, training_data_prep; fitted on `frame`
    as the platform fits a task pipeline when the task is first trained."""
    steps = [("typecast", TypeTransformer(LOG))]
    steps += list(extra_steps)
    steps.append(("training_data_prep", preparation()))
    pipeline = Pipeline(steps)
    if frame is not None:
        data = frame.copy()
        pre = Pipeline(pipeline.steps[:-1])
        data = pre.fit(data.copy()).transform(data.copy())
        pipeline.steps[-1][1].fit(data[sorted(FEATURES)], data[target])
    return pipeline


@pytest.fixture
def log():
    return LOG
