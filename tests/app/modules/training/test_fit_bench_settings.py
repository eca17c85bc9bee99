"""Training settings, the column checks and the pipeline's data source step."""
import inspect
import os
import subprocess
import sys
import textwrap

import pytest
from sklearn.pipeline import Pipeline

from app.modules.training import fit_bench
from app.modules.training.fit_bench import TrainingUtilities
from orvalis.query_load import SqlTransformer
from ov_core.tabular_data.transformers.type_transformer import TypeTransformer

from .conftest import LOG, preparation

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))))


def utilities(**changes):
    settings = dict(logger=LOG, dependent_var="y", independent_feature_list=["a", "b", "c"], test_size=25,
                    algo_type="regression", inverse_log_value=None)
    settings.update(changes)
    return TrainingUtilities(**settings)


def test_settings_are_kept_as_given_with_shared_defaults():
    features = ["a", "b"]
    one = TrainingUtilities(LOG, "y", features, "25", "classification", None)
    assert (one.is_multi_label, one.n_splits, one.sampling_method, one.sampling_percentage, one.fit_size,
            one.partial_fit) == (False, 3, "none", {}, 1.0, True)
    assert one.test_size == "25" and one.independent_feature_list is features and one.logger is LOG
    assert utilities().sampling_percentage is one.sampling_percentage
    assert list(inspect.signature(TrainingUtilities).parameters) == [
        "logger", "dependent_var", "independent_feature_list", "test_size", "algo_type", "inverse_log_value",
        "is_multi_label", "n_splits", "sampling_method", "sampling_percentage", "fit_size", "partial_fit"]
    method_defaults = [inspect.signature(getattr(TrainingUtilities, m)).parameters[p].default
                       for m, p in [("prepare_data_and_fit", "best_params"),
                                    ("update_pipeline_data_source", "sql_connection_config"),
                                    ("refit_or_transform", "sql_connection_config")]]
    assert method_defaults == [[], {}, {}] and method_defaults[1] is not method_defaults[2]


@pytest.mark.parametrize("args, kwargs", [
    ((LOG, "y", ["a"], 25, "regression"), {}),
    ((LOG, "y", ["a"], 25, "regression", None, False, 3, "none", {}, 1.0, True, "thirteenth"), {}),
    ((LOG, "y", ["a"], 25, "regression", None), {"n_split": 2}),
])
def test_wrong_arguments_are_the_ordinary_argument_error(args, kwargs):
    with pytest.raises(TypeError):
        TrainingUtilities(*args, **kwargs)


# --- loading --------------------------------------------------------------------------

BLOCKER = """
import sys
BLOCKED = {blocked!r}
class Block:
    def find_spec(self, name, path=None, target=None):
        if any(name == b or name.startswith(b + ".") for b in BLOCKED):
            raise ImportError("blocked: " + name)
sys.meta_path.insert(0, Block())
"""


def run(script, blocked):
    code = BLOCKER.format(blocked=blocked) + textwrap.dedent(script)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=ROOT, timeout=300)


def test_module_loads_and_trains_without_the_optional_libraries():
    done = run("""
        import logging
        logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(message)s")
        from sklearn.linear_model import LinearRegression
        from app.modules.training.fit_bench import TrainingUtilities
        from tests.app.modules.training.conftest import task_frame, FEATURES
        t = TrainingUtilities(logging.getLogger("t"), "price", FEATURES[:2], 25, "regression", None,
                              n_splits=2, sampling_method="oversampling")
        from sklearn.pipeline import Pipeline
        out = t.prepare_data_and_fit(task_frame(), Pipeline([("m", LinearRegression())]), LinearRegression(), "linear")
        print("rows", len(out["X_train"]))
        """, ["app.modules.training.imbalance_dataset_sampling", "app.modules.read_from_sources",
              "modules.read_from_sources", "cuml"])
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["rows", "45"]
    assert "WARNING Sampling was skipped: blocked: app.modules.training.imbalance_dataset_sampling" in done.stderr


@pytest.mark.parametrize("blocked", [
    ["sklearn.pipeline"], ["app.modules.predict.infer_engine", "modules.predict.infer_engine"],
    ["app.modules.predict.flow_aids", "modules.predict.flow_aids"],
    ["app.modules.readwritedata.artifact_io", "modules.readwritedata.artifact_io"],
    ["orvalis.query_load"], ["ov_core.flow_aids"],
])
def test_module_does_not_load_without_a_name_it_binds(blocked):
    done = run("import app.modules.training.fit_bench\n", blocked)
    assert done.returncode != 0 and "blocked: " in done.stderr


def test_neighbours_are_reached_by_their_short_names():
    from modules.predict.flow_aids import get_feature_details
    from modules.readwritedata.artifact_io import read_object
    from ov_core.flow_aids import PipelineHelpers
    assert (fit_bench.get_feature_details, fit_bench.read_object, fit_bench.PipelineHelpers) == (
        get_feature_details, read_object, PipelineHelpers)
    assert fit_bench.SqlTransformer is SqlTransformer
    import modules.training.fit_bench as short
    assert short is fit_bench


# --- column checks --------------------------------------------------------------------

@pytest.mark.parametrize("left, right, compare, expected", [
    (["a", "b"], ["b", "a"], "l", ""),
    (["a"], ["a", "b"], "l", ""),
    ([], ["a", "b"], "l", ""),
    ([], ["a", "a", "b"], "r", "P: a, b column(s)"),
    (["x", "a", "x"], ["a"], "l", "P: x column(s)"),
    (["A", "b"], ["a", "b"], "l", "P: A column(s)"),
    (["a"], ["a"], "L", "Invalid comparison type."),
    (["a"], ["b"], "R", "Invalid comparison type."),
])
def test_feature_sanity_check(left, right, compare, expected):
    assert utilities().feature_sanity_check(left, right, compare, "P: ") == expected


def test_feature_sanity_check_defaults():
    t = utilities()
    assert t.feature_sanity_check(["a", "z"], ["a"]) == "Uploaded file/data does not contain z column(s)"
    features = t.independent_feature_list
    assert t.feature_sanity_check(["b"], compare_type="r", message_prefix="M ") in ("M a, c column(s)",
                                                                                   "M c, a column(s)")
    assert t.independent_feature_list is features and features == ["a", "b", "c"]


# --- the pipeline's SQL source step ----------------------------------------------------

def connection(**changes):
    conn = {"source": "postgresql", "server": "db2", "port": 5432, "database": "sales2", "username": "ann",
            "password": "pw2", "query": "SELECT 2", "parent": "x"}
    conn.update(changes)
    return conn


def source_pipeline(kind="mysql", first=True):
    step = SqlTransformer(LOG, {"task_type": kind, "server": "db1", "port": 3306, "database": "sales",
                                "username": "bob", "password": "pw1", "query": "SELECT 1"})
    steps = [("typecast", TypeTransformer(LOG)), ("training_data_prep", preparation())]
    steps.insert(0 if first else 1, ("query_load", step))
    return Pipeline(steps), step


def state(step):
    return {k: getattr(step, k) for k in ("task_type", "server", "port", "database", "username", "password",
                                          "trusted", "query")}


KEPT = {"task_type": "mysql", "server": "db1", "port": "3306", "database": "sales", "username": "bob",
        "password": "pw1", "trusted": False}
REPOINTED = {"server": "db2", "port": "5432", "database": "sales2", "username": "ann", "password": "pw2",
             "trusted": False}


@pytest.mark.parametrize("source, query, record, expected", [
    # the same database kind keeps the stored connection, even when the record names another
    ("mysql", "SELECT 9", {"connection": connection()}, dict(KEPT, query="SELECT 9")),
    # ... and its stored query unless one is given, by the argument or the record
    ("mysql", None, {"connection": connection()}, dict(KEPT, query="SELECT 1")),
    ("mysql", None, {}, dict(KEPT, query="SELECT 1")),
    ("mysql", None, {"connection": connection(), "query": "SELECT 7"}, dict(KEPT, query="SELECT 7")),
    # an empty record with a query only changes the query
    ("postgresql", "SELECT 9", {}, dict(KEPT, query="SELECT 9")),
    ("sql", "SELECT 9", {}, dict(KEPT, query="SELECT 9")),
    # re-pointed: the argument names the kind; the query comes from the argument or the record
    ("sql", None, {"connection": connection()}, dict(REPOINTED, task_type="sql", query=None)),
    ("File", "SELECT 9", {"connection": connection()}, dict(REPOINTED, task_type="File", query="SELECT 9")),
    ("postgresql", None, {"connection": connection(username=None), "query": "SELECT 7"},
     dict(REPOINTED, task_type="postgresql", username=None, trusted=True, query="SELECT 7")),
    ("postgresql", "SELECT 9", {"connection": connection(), "query": "SELECT 7"},
     dict(REPOINTED, task_type="postgresql", query="SELECT 9")),
])
def test_source_step_requeried_or_repointed(source, query, record, expected):
    pipeline, step = source_pipeline()
    out = utilities().update_pipeline_data_source(pipeline, source, query, True, record)
    assert out is pipeline and out.steps[0] == ("query_load", step) and len(out.steps) == 3
    assert state(step) == expected


@pytest.mark.parametrize("record", [{}, {"query": "SELECT 7"}])
def test_repointing_without_a_connection_is_a_missing_key(record):
    pipeline, _ = source_pipeline()
    with pytest.raises(KeyError, match="connection"):
        utilities().update_pipeline_data_source(pipeline, "postgresql", None, True, record)


def test_source_step_of_another_kind_with_the_sql_word_is_repointed():
    pipeline, step = source_pipeline(kind="sql")
    utilities().update_pipeline_data_source(pipeline, "sql", "SELECT 9", True, {"connection": connection()})
    assert state(step) == dict(REPOINTED, task_type="sql", query="SELECT 9")


@pytest.mark.parametrize("to_fit", [True, False])
@pytest.mark.parametrize("first", [True, False])
def test_file_source_removes_the_source_step_by_its_name(to_fit, first):
    pipeline, _ = source_pipeline(first=first)
    utilities().update_pipeline_data_source(pipeline, "file", "SELECT 9", to_fit, {"connection": connection()})
    assert [name for name, _ in pipeline.steps] == ["typecast", "training_data_prep"]


def test_transform_mode_leaves_the_source_step_alone():
    pipeline, step = source_pipeline()
    utilities().update_pipeline_data_source(pipeline, "postgresql", "SELECT 9", False, {"connection": connection()})
    assert state(step) == dict(KEPT, query="SELECT 1")


def test_a_new_source_step_is_built_from_the_callers_connection_map():
    pipeline = Pipeline([("typecast", TypeTransformer(LOG)), ("training_data_prep", preparation())])
    conn = connection()
    record = {"connection": conn, "fileEncoding": "utf-8"}
    utilities().update_pipeline_data_source(pipeline, "mysql", None, True, record)
    name, step = pipeline.steps[0]
    assert name == "query_load" and isinstance(step, SqlTransformer) and step.sql_object is conn
    assert conn == {"server": "db2", "port": 5432, "database": "sales2", "username": "ann", "password": "pw2",
                    "query": "SELECT 2", "parent": None, "task_type": "postgresql", "encoding_codec": "utf-8"}
    assert (step.task_type, step.port, step.query) == ("postgresql", "5432", "SELECT 2")
    with pytest.raises(KeyError, match="source"):
        utilities().update_pipeline_data_source(Pipeline(pipeline.steps[1:]), "mysql", None, True, record)


@pytest.mark.parametrize("to_fit, record", [(False, {"connection": connection()}), (True, {})])
def test_without_a_source_step_a_database_run_needs_a_refit_and_a_record(to_fit, record):
    pipeline = Pipeline([("typecast", TypeTransformer(LOG)), ("training_data_prep", preparation())])
    steps = list(pipeline.steps)
    with pytest.raises(Exception) as raised:
        utilities().update_pipeline_data_source(pipeline, "mysql", None, to_fit, record)
    assert type(raised.value) is Exception and str(raised.value) == "Not allowed!"
    assert pipeline.steps == steps
    assert utilities().update_pipeline_data_source(pipeline, "file").steps == steps
