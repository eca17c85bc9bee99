import os
import pickle
import sys
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.compose import ColumnTransformer
from sklearn.pipeline import FeatureUnion, Pipeline
from sklearn.preprocessing import FunctionTransformer, MinMaxScaler, StandardScaler

from ov_core.flow_aids import PipelineHelpers, get_named_transformer_recursively
from ov_core.tabular_data.transformers.build_schema import DataFrameSchema


class Passthrough(BaseEstimator, TransformerMixin):
    def __init__(self, input_schema=None, task_config=None, transformer_class=None):
        self.input_schema = input_schema if input_schema is not None else []
        self.task_config = task_config
        self.transformer_class = transformer_class

    def fit(self, X, y=None):
        return self

    def transform(self, X, y=None):
        return X


@pytest.fixture
def frame():
    return pd.DataFrame({"a": [1.0, 2.0, 3.0, 10.0], "b": [4, 5, 6, 7], "c": ["x", "y", "x", "z"]})


@pytest.fixture
def task_pipeline(frame):
    schema_step = DataFrameSchema(None).fit(frame)
    index_step = FunctionTransformer(lambda X: X)
    notebook = Passthrough(task_config={"notebook_path": "/old/place/nb.ipynb",
                                        "output_notebook_path": "/old/place/out.ipynb"})
    return Pipeline([
        ("merge_data", Passthrough()),
        ("eda_0", Pipeline([("row_gate", Passthrough()), ("typecast", schema_step)])),
        ("cell_runner", notebook),
        ("group", Passthrough(transformer_class=Pipeline([("compute_index", index_step)]))),
        ("training_data_prep", Pipeline([
            ("union", FeatureUnion([("scale", StandardScaler()), ("minmax", MinMaxScaler())])),
            ("columns", ColumnTransformer([("deep", StandardScaler(), [0])])),
        ])),
    ])


@pytest.mark.parametrize(
    "name, expected_type",
    [
        ("merge_data", Passthrough),  # top level
        ("typecast", DataFrameSchema),  # inside a nested pipeline
        ("compute_index", FunctionTransformer),  # inside a group-wise template
        ("minmax", MinMaxScaler),  # inside a feature union
        ("deep", StandardScaler),  # inside a column transformer
        ("absent", type(None)),
    ],
)
def test_named_step_at_any_depth(task_pipeline, name, expected_type):
    before = [n for n, _ in task_pipeline.steps]
    found = get_named_transformer_recursively(pipeline=task_pipeline, transformer_name=name)
    assert type(found) is expected_type
    helpers = PipelineHelpers(None)
    helpers.pipeline = task_pipeline
    assert helpers.get_named_transformer(name) is found
    assert [n for n, _ in task_pipeline.steps] == before


def test_shallowest_step_wins():
    inner = StandardScaler()
    outer = MinMaxScaler()
    pipeline = Pipeline([("p", Pipeline([("x", inner)])), ("x", outer)])
    assert get_named_transformer_recursively(pipeline=pipeline, transformer_name="x") is outer


def test_remove_transformers(task_pipeline):
    helpers = PipelineHelpers(None)
    helpers.pipeline = task_pipeline
    result = helpers.remove_transformers("merge_data")
    assert result is task_pipeline
    assert [n for n, _ in result.steps] == ["eda_0", "cell_runner", "group", "training_data_prep"]
    assert helpers.remove_transformers("absent") is task_pipeline  # absent: pipeline back unchanged
    assert len(task_pipeline.steps) == 4
    helpers.pipeline = task_pipeline.named_steps["eda_0"]
    assert [n for n, _ in helpers.remove_transformers("row_gate").steps] == ["typecast"]


def test_update_notebook_paths(task_pipeline, tmp_path):
    helpers = PipelineHelpers(None)
    helpers.pipeline = task_pipeline
    result = helpers.update_notebook_paths(notebook_dir=str(tmp_path))
    assert result is task_pipeline
    config = task_pipeline.named_steps["cell_runner"].task_config
    assert config == {"notebook_path": os.path.join(str(tmp_path), "nb.ipynb"),
                      "output_notebook_path": os.path.join(str(tmp_path), "out.ipynb")}


def test_earliest_schema(task_pipeline, frame):
    helpers = PipelineHelpers(None)
    helpers.pipeline = task_pipeline
    schema = helpers.get_earliest_schema()
    assert list(schema.columns) == ["colName", "dataType", "mean", "median"]
    assert schema["colName"].tolist() == ["a", "b", "c"]
    assert schema["dataType"].tolist() == ["Integer", "Integer", "Categorical"]
    np.testing.assert_allclose(schema["mean"][:2], frame[["a", "b"]].mean())
    np.testing.assert_allclose(schema["median"][:2], frame[["a", "b"]].median())
    # A table without statistics gets empty ones; no recorded schema gives an empty table.
    helpers.pipeline = Pipeline([("s", Passthrough(input_schema=pd.DataFrame({"colName": ["q"], "dataType": ["Text"]})))])
    assert helpers.get_earliest_schema()["mean"].isna().all()
    helpers.pipeline = Pipeline([("s", Passthrough())])
    empty = helpers.get_earliest_schema()
    assert len(empty) == 0 and list(empty.columns) == ["colName", "dataType", "mean", "median"]


@pytest.fixture
def config_module(monkeypatch, tmp_path):
    module = types.ModuleType("config")
    module.configuration = lambda: ("h", 1, "d", "m", "n", str(tmp_path / "text_models"))
    monkeypatch.setitem(sys.modules, "config", module)
    return tmp_path / "text_models"


def test_update_nlp_model_paths(config_module):
    from ov_core.information_extraction.transformers.sentiment_analyzer import SentimentAnalyzer

    text_step = SentimentAnalyzer(column="t", model_path="/elsewhere/lexicon.tsv")
    other = Passthrough()
    other.model_path = "/elsewhere/keep.bin"  # not a text-model step: left alone
    pipeline = Pipeline([("text_0", Pipeline([("sentiment", text_step)])), ("other", other)])
    helpers = PipelineHelpers(None)
    helpers.pipeline = pipeline
    assert helpers.update_nlp_model_paths() is pipeline
    assert text_step.model_path == os.path.join(str(config_module), "lexicon.tsv")
    assert other.model_path == "/elsewhere/keep.bin"


def test_pickle_round_trip(task_pipeline):
    helpers = PipelineHelpers(None)
    helpers.pipeline = Pipeline([("scale", StandardScaler())])
    back = pickle.loads(pickle.dumps(helpers))
    assert type(back) is PipelineHelpers
    assert [n for n, _ in back.pipeline.steps] == ["scale"]
    assert pickle.loads(pickle.dumps(get_named_transformer_recursively)) is get_named_transformer_recursively


@pytest.mark.parametrize("module", [None, types.ModuleType("config")])  # none, or without configuration
def test_nlp_model_paths_without_a_configuration(monkeypatch, tmp_path, module):
    from ov_core.information_extraction.transformers.sentiment_analyzer import SentimentAnalyzer

    monkeypatch.setitem(sys.modules, "config", module)  # None: the import fails
    monkeypatch.chdir(tmp_path)
    text_step = SentimentAnalyzer(column="t", model_path="/elsewhere/lexicon.tsv")
    helpers = PipelineHelpers(None)
    helpers.pipeline = Pipeline([("sentiment", text_step)])
    assert helpers.update_nlp_model_paths() is helpers.pipeline
    assert text_step.model_path == os.path.join(str(tmp_path), "textAnalysis", "models", "lexicon.tsv")
