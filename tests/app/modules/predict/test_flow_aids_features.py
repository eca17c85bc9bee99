"""Feature names, selection scores and the resampled index of fitted data preparations,
read without running them, checked against what the fitted steps produce."""
import json
import logging
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sklearn.decomposition import PCA
from sklearn.pipeline import Pipeline

from modules.predict.flow_aids import get_feature_details
from orvalis import NumericalTransformation
from orvalis.resampling import ResamplingTransformer

from .task_pipelines import FEATURES, LOG, drop_columns, fitted_task, generated, series_preparation

ROOT = Path(__file__).resolve().parents[4]

NAME_ORDER_SCRIPT = """
import json
from tests.app.modules.predict.task_pipelines import FEATURES, LOG, fitted_task
from modules.predict.flow_aids import get_feature_details
task, explored = fitted_task()
prep = task.named_steps["training_data_prep"]
names, scores, index = get_feature_details(LOG, sorted(FEATURES), prep)
dropped = get_feature_details(LOG, sorted(FEATURES), prep, "original_features_drop")
generated = prep[:2].transform(explored[sorted(FEATURES)].copy())
print(json.dumps({"names": names, "dropped": dropped, "generated": generated.columns.tolist(),
                  "selected": prep.transform(explored[sorted(FEATURES)].copy()).columns.tolist()}))
"""


@pytest.mark.parametrize("hash_salt", ["0", "4242"])
def test_names_follow_the_fitted_steps_whatever_the_string_hashing(hash_salt):
    env = dict(os.environ, PYTHONHASHSEED=hash_salt)
    done = subprocess.run([sys.executable, "-c", NAME_ORDER_SCRIPT], capture_output=True, text=True,
                          cwd=str(ROOT), env=env, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    got = json.loads(done.stdout.strip().splitlines()[-1])
    assert got["names"] == got["selected"]
    # The names after the drop keep the generated-feature step's output order.
    assert got["dropped"] == [c for c in got["generated"] if c not in ("qty", "rate")]
    assert got["dropped"] == ["amount", "day", "shop", "size", "amount_addition_qty", "amount_addition_rate",
                              "qty_addition_rate", "code_split0", "code_split1"]


def test_names_scores_and_no_time_index_of_a_task_preparation(caplog):
    task, explored = fitted_task()
    prep = task.named_steps["training_data_prep"]
    given = sorted(FEATURES)
    caplog.set_level(logging.INFO, logger=LOG.name)
    names, scores, index = get_feature_details(LOG, given, prep)

    assert given == sorted(FEATURES)
    assert index is None
    assert names == prep.transform(explored[given].copy()).columns.tolist()
    entering = prep[:-1].transform(explored[given].copy())
    selector = prep.named_steps["column_pick"]
    assert [s["colName"] for s in scores] == entering.columns.tolist()
    assert [s["isSelected"] for s in scores] == selector.get_support().tolist()
    np.testing.assert_allclose([s["score"] for s in scores], selector.scores_)
    assert [r.getMessage() for r in caplog.records] == ["FeatureSelector: Feature selection initialized"]


@pytest.mark.parametrize(
    "step_name, expected",
    [
        ("auto_addition", sorted(FEATURES)),
        ("original_features_drop", "after drop"),
        ("level_coding", "after date parts"),
        ("column_pick", "entering selection"),
    ],
)
def test_names_entering_a_named_step(step_name, expected):
    task, explored = fitted_task()
    prep = task.named_steps["training_data_prep"]
    X = explored[sorted(FEATURES)].copy()
    steps = [name for name, _ in prep.steps]
    if expected == "after drop":
        expected = [c for c in prep[: steps.index("auto_split") + 1].transform(X.copy()).columns if c not in ("qty", "rate")]
    elif expected != sorted(FEATURES):
        expected = prep[: steps.index(step_name)].transform(X.copy()).columns.tolist()
    got = get_feature_details(LOG, sorted(FEATURES), prep, step_name=step_name)
    assert isinstance(got, list) and got == expected


def test_a_name_that_is_no_step_walks_the_whole_pipeline():
    task, _ = fitted_task()
    prep = task.named_steps["training_data_prep"]
    assert get_feature_details(LOG, sorted(FEATURES), prep, "nope") == get_feature_details(LOG, sorted(FEATURES), prep)


def test_steps_that_record_nothing_pass_the_names_on():
    given = ["b", "a"]
    names, scores, index = get_feature_details(LOG, given, Pipeline([]))
    assert names == given and names is not given and scores is None and index is None
    # A scaling step never records columns; under a rule's name it is passed over, rule and all.
    scaler = NumericalTransformation(features=["a"]).fit(pd.DataFrame({"a": [1.0, 2.0], "b": [0.0, 1.0]}))
    for name in ["feature_scaling", "column_pick", "feature_decomposition", "resampling"]:
        assert get_feature_details(LOG, given, Pipeline([(name, scaler)])) == (given, None, None)


def test_decomposition_names_are_sorted_as_text():
    X = pd.DataFrame(np.random.RandomState(1).normal(size=(40, 12)), columns=[f"c{i}" for i in range(12)])
    pipe = Pipeline([("feature_decomposition", PCA(n_components=11))]).fit(X)
    names, _, _ = get_feature_details(LOG, list(X.columns), pipe)
    assert names == sorted(f"pca{i}" for i in range(11))
    assert names[:3] == ["pca0", "pca1", "pca10"]


def test_resampling_index_of_the_last_resampled_frame():
    days = pd.date_range("2021-01-01", periods=10, freq="D")
    X = pd.DataFrame({"sales": np.arange(10.0)}, index=days)
    step = ResamplingTransformer(None, {"aggregationFunction": "sum", "resamplingMethod": "3D"}, None)
    pipe = Pipeline([("resampling", step)])
    assert get_feature_details(LOG, ["sales"], pipe.fit(X))[2] == []
    out = pipe.transform(X)
    names, scores, index = get_feature_details(LOG, ["sales"], pipe)
    assert (names, scores) == (["sales"], None)
    assert index.equals(out.index) and len(index) == 4


def test_a_series_copy_is_read_but_not_the_group_wise_form():
    from .task_pipelines import fitted_series_task

    task, _, explored = fitted_series_task()
    prep = task.named_steps["training_data_prep"]
    first = next(iter(prep._transformer_dict.values()))
    names, _, _ = get_feature_details(LOG, ["promo", "sales"], first)
    assert names == ["sales", "sales_addition_promo"]
    with pytest.raises(AttributeError):
        get_feature_details(LOG, ["promo", "sales"], prep)


def test_faults_of_a_broken_layout_reach_the_caller():
    X = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]})
    with pytest.raises(IndexError):
        get_feature_details(LOG, ["a", "b"], Pipeline([("original_features_drop", drop_columns(["a"]))]).fit(X))
    unfitted = Pipeline([("auto_addition", generated("addition", ["a", "b"])), ("original_features_drop", drop_columns(["a"]))])
    with pytest.raises(AttributeError):
        get_feature_details(LOG, ["a", "b"], unfitted)
