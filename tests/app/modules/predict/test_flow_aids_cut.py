"""Cutting a fitted data preparation after a named step, plain and series by series."""
import pandas as pd
import pytest
from sklearn.pipeline import Pipeline

from modules.predict.flow_aids import filter_pipeline
from orvalis import GroupWiseTransformer

from .task_pipelines import FEATURES, LOG, exploration, fitted_series_task, fitted_task, series_preparation

PREP_STEPS = ["auto_addition", "auto_split", "original_features_drop", "date_component_generate",
              "level_coding", "feature_scaling", "column_pick"]


@pytest.fixture(scope="module")
def prep():
    task, _ = fitted_task()
    return task.named_steps["training_data_prep"]


@pytest.mark.parametrize(
    "prefix, param_name, param_value, last",
    [
        ("auto_addition", None, None, "auto_addition"),
        ("auto", None, "ignored", "auto_addition"),
        ("column_pick", None, None, "column_pick"),
        ("auto_", "task_type", "split", "auto_split"),       # the generation kind is an attribute
        ("auto_", "task_type", "addition", "auto_addition"),
        ("", "k", 6, "column_pick"),                          # every name has the empty prefix
        ("feature", "method", "minmax_scaler", "feature_scaling"),
        ("level", "not_a_parameter", None, "level_coding"),   # an unlisted parameter reads as None
        ("auto_", "logger", LOG, "auto_addition"),            # the earlier of two equal steps
        ("auto_", "feature_dict", {}, None),                  # other attributes never qualify
        ("auto_", "task_type", "power", None),
        ("Auto", None, None, None),                           # names are compared with case
        ("nothing", None, None, None),
    ],
)
def test_cut_after_the_first_qualifying_step(prep, prefix, param_name, param_value, last):
    before = list(prep.steps)
    cut = filter_pipeline(prep, prefix, param_name, param_value)
    assert prep.steps == before
    if last is None:
        assert cut is None
        return
    count = PREP_STEPS.index(last) + 1
    assert isinstance(cut, Pipeline) and cut is not prep
    assert cut.steps == prep.steps[:count]
    assert all(a[1] is b[1] for a, b in zip(cut.steps, prep.steps))


def test_cut_pipeline_runs_the_fitted_steps(prep):
    _, explored = fitted_task()
    frame = explored[FEATURES]
    cut = filter_pipeline(pipeline=prep, step_name_prefix="date_component", param_name=None, param_value=None)
    out = cut.transform(frame.copy())
    assert {"day___quarter", "day___day_name", "amount_addition_qty"} <= set(out.columns)
    assert "day" not in out.columns and "qty" not in out.columns


def test_series_by_series_cut_leaves_the_input_whole():
    task, _, explored = fitted_series_task()
    prep = task.named_steps["training_data_prep"]
    cut = filter_pipeline(prep, "original_features_drop", None, None)
    assert type(cut) is GroupWiseTransformer and cut is not prep
    assert list(cut._transformer_dict) == list(prep._transformer_dict) == ["a", "b"]
    for key, pipe in cut._transformer_dict.items():
        assert [n for n, _ in pipe.steps] == ["auto_addition", "original_features_drop"]
        assert len(prep._transformer_dict[key].steps) == 3
        assert pipe.steps[0][1] is not prep._transformer_dict[key].steps[0][1]
    assert len(cut.transformer_class.steps) == 3
    out = cut.transform(explored[sorted(explored.columns)].copy())
    assert out.columns.tolist() == ["sales", "sales_addition_promo"]
    assert len(out) == len(explored)


def test_series_by_series_without_fitted_copies_or_match():
    unfitted = GroupWiseTransformer(["store"], series_preparation())
    cut = filter_pipeline(unfitted, "feature_scaling", None, None)
    assert type(cut) is GroupWiseTransformer and cut._transformer_dict == {}
    assert filter_pipeline(unfitted, "resampling", None, None) is None


def test_refused_and_failing_arguments(prep):
    with pytest.raises(TypeError, match='type of argument "step_name_prefix" must be str; got int instead'):
        filter_pipeline(prep, 3, None, None)
    with pytest.raises(TypeError, match="startswith"):
        filter_pipeline(prep, None, None, None)
    with pytest.raises(TypeError, match="attribute name must be string"):
        filter_pipeline(prep, "auto_", 5, "x")
    with pytest.raises(ValueError, match="ambiguous"):
        filter_pipeline(exploration(), "eda_imputation", "impute_strategies", "x")
    with pytest.raises(AttributeError):
        filter_pipeline(object(), "auto_", None, None)
    with pytest.raises(TypeError):
        filter_pipeline(prep, "auto_", None)
