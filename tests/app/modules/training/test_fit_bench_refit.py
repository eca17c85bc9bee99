"""The whole refit: data source, fresh data, stored training data, column checks,
pre-training steps, type cast, preparation and fit; against real MariaDB and PostgreSQL
for the SQL source step."""
import logging
import pickle
import sys
import types

import mysql.connector
import numpy as np
import pandas as pd
import psycopg2
import pytest
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.pipeline import Pipeline

from app.modules.training.fit_bench import TrainingUtilities
from orvalis.combo_maker import AutoGenerateTransformer
from orvalis.query_load import SqlTransformer

from .conftest import FEATURES, LOG, task_frame, task_pipeline

TABLE = "fit_bench_sales"
KEYS = ["unique_target_values", "X_train", "y_train", "X_holdout", "y_holdout", "X_dev", "y_dev", "split_dict",
        "pipeline", "model", "df", "feature_importance_list", "coefficient", "best_params"]

pytestmark = pytest.mark.filterwarnings("ignore:pandas only supports SQLAlchemy:UserWarning")


@pytest.fixture(autouse=True)
def setting(monkeypatch, caplog):
    monkeypatch.setenv("ORVALIS_CIPHER_KEY", "a test pass phrase")
    caplog.set_level(logging.DEBUG, logger=LOG.name)


def utilities(**changes):
    settings = dict(logger=LOG, dependent_var="price", independent_feature_list=FEATURES, test_size=25,
                    algo_type="regression", inverse_log_value=None, n_splits=2)
    settings.update(changes)
    return TrainingUtilities(**settings)


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.levelno == level and r.name == LOG.name]


def refit(t, pipeline, model, tmp_path, source="file", to_fit=True, retraining=None, original=None, **extra):
    return t.refit_or_transform(pipeline, model, source, to_fit, str(tmp_path), retraining, original,
                                extra.pop("best_params_from_ui", None), extra.pop("algorithm", "linear regression"),
                                **extra)


def stored(tmp_path, name, frame):
    path = tmp_path / name
    frame.to_pickle(path)
    return str(path)


@pytest.mark.parametrize("given_as", ["file", "frame"])
def test_refit_from_a_file_or_a_frame(tmp_path, given_as):
    pipeline = task_pipeline(task_frame(random_state=1))
    typecast = pipeline.named_steps["typecast"]
    fresh = task_frame(random_state=2)
    path = stored(tmp_path, "fresh.pkl", fresh) if given_as == "file" else str(tmp_path / "absent.pkl")
    model = LinearRegression()
    params = [{"name": "fit_intercept", "data": False}, {"name": "fit_intercept", "data": True}]
    out = refit(utilities(), pipeline, model, tmp_path, retraining=path, best_params_from_ui=params,
                df=fresh if given_as == "frame" else None)
    assert list(out) == KEYS
    assert out["pipeline"] is pipeline and out["model"] is model and pipeline.named_steps["typecast"] is typecast
    pd.testing.assert_frame_equal(out["df"], fresh, check_dtype=False)  # after the type cast
    assert out["best_params"] == {"fit_intercept": True}
    assert out["feature_importance_list"] is None and out["coefficient"] is model.coef_
    assert list(out["X_train"].columns) == sorted(out["X_train"].columns)
    assert sorted(out["split_dict"]["train"] + out["split_dict"]["holdout"]) == fresh.index.tolist()


def network(inputs):
    from tensorflow import keras
    keras.utils.set_random_seed(0)
    model = keras.Sequential([keras.layers.Input(shape=(inputs,)), keras.layers.Dense(4, activation="relu"),
                              keras.layers.Dense(1)])
    model.compile(loss="mse", optimizer="adam")
    return model


def tagged(frame):
    return frame.assign(tags=np.resize(["a,b", "b", "c", "a"], len(frame)))


def balanced(out):
    counts = out["y_train"].value_counts()
    return list(out["split_dict"]) == ["train", "holdout"] and counts.max() - counts.min() <= 2


def log_target(out):
    price = out["df"]["price"]
    return np.allclose(out["y_train"], np.log(price.loc[out["y_train"].index] + 1))


def labels(out):
    return out["unique_target_values"] == ["a", "b", "c"] and list(out["y_train"].columns) == ["a", "b", "c"]


def xgboost_model():
    from xgboost import XGBRegressor
    return XGBRegressor(n_estimators=10, max_depth=2)


@pytest.mark.parametrize("settings, model, algorithm, check", [
    (dict(dependent_var="label", algo_type="classification", n_splits=3, sampling_method="oversampling"),
     lambda: LogisticRegression(max_iter=500), "logistic regression", balanced),
    (dict(inverse_log_value=1), lambda: RandomForestRegressor(n_estimators=5), "random forest regression", log_target),
    (dict(dependent_var="tags", is_multi_label=True, algo_type="classification"),
     lambda: RandomForestClassifier(n_estimators=5), "random forest classification", labels),
    (dict(), xgboost_model, "xgboost regression", lambda out: out["feature_importance_list"] is not None),
    (dict(), lambda: network(6), "artificial neural network regression",
     lambda out: out["coefficient"] is None and len(out["model"].history.history["loss"]) == 2),
], ids=["sampled-three-way", "log-target", "multi-label", "xgboost", "network"])
def test_refit_end_to_end_by_task_kind(tmp_path, settings, model, algorithm, check):
    pipeline = task_pipeline(tagged(task_frame(random_state=1)))
    fresh = tagged(task_frame(n=80, random_state=2))
    out = refit(utilities(**settings), pipeline, model(), tmp_path, df=fresh, algorithm=algorithm,
                best_params_from_ui=[{"name": "epochs", "data": 2}, {"name": "batch_size", "data": 16}])
    assert list(out) == KEYS and check(out)
    columns = list(out["X_train"].columns)
    assert columns == sorted(columns) and len(columns) == 6
    if out["X_dev"] is None:
        assert list(out["X_holdout"].columns) == columns
        assert len(np.asarray(out["model"].predict(out["X_holdout"].to_numpy()))) == 20


def test_refit_reports_what_the_model_offers(tmp_path):
    fresh = task_frame(random_state=2)
    out = refit(utilities(), task_pipeline(task_frame(random_state=1)), RandomForestRegressor(n_estimators=5), tmp_path,
                df=fresh, algorithm="random forest regression", best_params_from_ui=[])
    assert out["coefficient"] is None and out["best_params"] == {}
    assert len(out["feature_importance_list"]) == out["X_train"].shape[1]
    assert out["model"].random_state == 0


def four_step_pipeline(frame):
    extra = [("auto_pre", AutoGenerateTransformer(LOG, {"taskType": "multiply", "featureNames": ["qty", "amount"]})),
             ("auto_post", AutoGenerateTransformer(LOG, {"taskType": "addition", "featureNames": ["qty", "amount"]}))]
    return task_pipeline(frame, extra_steps=extra)


def test_merge_with_the_stored_training_data(tmp_path, caplog):
    first = task_frame(n=40, random_state=1)
    pipeline = task_pipeline(first)
    typecast = pipeline.named_steps["typecast"]
    fresh = task_frame(n=20, random_state=2).assign(extra=1.0)
    out = refit(utilities(), pipeline, LinearRegression(), tmp_path, original=stored(tmp_path, "train.pkl", first),
                df=fresh)
    combined = out["df"]
    assert len(combined) == 60 and combined.index.tolist() == list(range(60))
    assert combined["price"].tolist() == fresh["price"].tolist() + first["price"].tolist()
    assert combined["extra"].iloc[:20].eq(1.0).all() and combined["extra"].iloc[20:].isna().all()
    assert messages(caplog, logging.INFO) == ["Uploaded file/data contains unknown  extra column(s)"]
    assert pipeline.named_steps["typecast"] is typecast


def test_merge_applies_the_leading_steps_as_copies(tmp_path):
    first = task_frame(n=40, random_state=1)
    pipeline = four_step_pipeline(first)
    auto_pre, auto_post = pipeline.named_steps["auto_pre"], pipeline.named_steps["auto_post"]
    pre_names, post_names = auto_pre.feature_dict, auto_post.feature_dict
    # The stored training frame is the frame a refit trained on, after the leading steps.
    stored_rows = first.assign(qty_multiply_amount=first.qty * first.amount)
    out = refit(utilities(), pipeline, LinearRegression(), tmp_path,
                original=stored(tmp_path, "train.pkl", stored_rows), df=task_frame(n=20, random_state=2))
    combined = out["df"]
    assert len(combined) == 60
    np.testing.assert_allclose(combined.qty_multiply_amount, combined.qty * combined.amount)
    np.testing.assert_allclose(combined.qty_addition_amount, combined.qty + combined.amount)
    # Only the step right before the preparation was refitted; the leading ones ran as copies.
    assert auto_pre.feature_dict is pre_names and auto_post.feature_dict is not post_names


@pytest.mark.parametrize("fresh_change, original, expected, level", [
    (lambda f: f.drop(columns="shop"), True, "Uploaded file/data does not contain shop column(s)", logging.INFO),
    (lambda f: f.drop(columns="shop"), False, "Uploaded file/data does not contain shop", logging.INFO),
    (lambda f: f.drop(columns="qty"), "four steps", "The selected data does not have the required features.",
     logging.ERROR),
])
def test_column_messages(tmp_path, caplog, fresh_change, original, expected, level):
    first = task_frame(n=40, random_state=1)
    pipeline = four_step_pipeline(first) if original == "four steps" else task_pipeline(first)
    prep = pipeline.named_steps["training_data_prep"]
    model = LinearRegression()
    out = refit(utilities(), pipeline, model, tmp_path, df=fresh_change(task_frame(n=20, random_state=2)),
                original=stored(tmp_path, "train.pkl", first) if original else None)
    assert out == expected
    assert messages(caplog, level) == [expected]
    assert pipeline.named_steps["training_data_prep"] is prep and not hasattr(model, "coef_")


def test_required_features_are_checked_after_the_pre_training_steps(tmp_path, caplog):
    first = task_frame(n=40, random_state=1)
    out = refit(utilities(independent_feature_list=FEATURES + ["discount"]), task_pipeline(first),
                LinearRegression(), tmp_path, df=task_frame(n=20, random_state=2))
    assert out == "Uploaded file/data does not contain the required discount column(s)"
    assert messages(caplog, logging.DEBUG)[-1] == out


def test_data_that_cannot_be_read_and_a_pipeline_without_type_cast_stop_the_run(tmp_path, caplog):
    first = task_frame(n=40, random_state=1)
    assert refit(utilities(), task_pipeline(first), LinearRegression(), tmp_path,
                 retraining=str(tmp_path / "absent.pkl")) == f"The data could not be read from {tmp_path / 'absent.pkl'}."
    # A stored object naming a module that is gone: the object store's own message.
    gone = types.ModuleType("fit_bench_gone")
    exec("class Old:\n    pass", gone.__dict__)
    sys.modules["fit_bench_gone"] = gone
    (tmp_path / "old.pkl").write_bytes(pickle.dumps(gone.Old()))
    del sys.modules["fit_bench_gone"]
    out = refit(utilities(), task_pipeline(first), LinearRegression(), tmp_path, retraining=str(tmp_path / "old.pkl"))
    assert out.startswith("The model/pipeline has been trained on older version")
    assert refit(utilities(), task_pipeline(first), LinearRegression(), tmp_path, df=task_frame(n=20, random_state=2),
                 original=str(tmp_path / "absent.pkl")) == f"The data could not be read from {tmp_path / 'absent.pkl'}."

    pipeline = task_pipeline(first)
    pipeline.steps[0] = ("types", pipeline.steps[0][1])
    out = refit(utilities(), pipeline, LinearRegression(), tmp_path, df=task_frame(n=20, random_state=2))
    assert out == 'The pipeline has no "typecast" step to cast the column types.'


def test_transform_mode_refits_nothing_but_the_model(tmp_path):
    first = task_frame(n=40, random_state=1)
    pipeline = task_pipeline(first)
    typecast = pipeline.named_steps["typecast"]
    schema = typecast.input_schema
    auto_sum = pipeline.named_steps["training_data_prep"].named_steps["auto_sum"]
    names = auto_sum.feature_dict
    model = LinearRegression()
    out = refit(utilities(), pipeline, model, tmp_path, to_fit=False, df=task_frame(n=20, random_state=2))
    assert typecast.input_schema is schema and hasattr(model, "coef_")
    assert auto_sum.feature_dict is names
    assert out["coefficient"] is model.coef_


# --- the SQL source step against real servers -------------------------------------------

def load_table(kind, server, frame):
    if kind == "mysql":
        connection = mysql.connector.connect(host=server.host, port=server.port, user=server.user,
                                             password=server.password, database=server.database)
        double = "DOUBLE"
    else:
        connection = psycopg2.connect(host=server.host, port=server.port, user=server.user,
                                      password=server.password, database=server.database)
        double = "DOUBLE PRECISION"
    try:
        cursor = connection.cursor()
        cursor.execute(f"DROP TABLE IF EXISTS {TABLE}")
        cursor.execute(f"CREATE TABLE {TABLE} (id INTEGER, qty {double}, amount {double}, shop VARCHAR(20), "
                       f"price {double}, label VARCHAR(10))")
        rows = [(int(i), float(r.qty), float(r.amount), r.shop, float(r.price), r.label) for i, r in frame.iterrows()]
        cursor.executemany(f"INSERT INTO {TABLE} VALUES (%s, %s, %s, %s, %s, %s)", rows)
        connection.commit()
    finally:
        connection.close()


@pytest.fixture(scope="module", params=["mysql", "postgresql"])
def database(request):
    kind = request.param
    server = request.getfixturevalue("mariadb_server" if kind == "mysql" else "postgres_server")
    load_table(kind, server, task_frame(n=48, random_state=3))
    return kind, server


QUERY = f"SELECT qty, amount, shop, price, label FROM {TABLE} ORDER BY id"


def connection_map(kind, server, **changes):
    conn = {"source": kind, "server": server.host, "port": server.port, "database": server.database,
            "username": server.user, "password": server.password, "query": QUERY}
    conn.update(changes)
    return conn


def test_refit_repoints_the_source_step_at_the_run_database(tmp_path, database):
    kind, server = database
    step = SqlTransformer(LOG, {"task_type": "mssql", "server": "nowhere", "port": 1, "database": "old",
                                "username": "old", "password": "old", "query": "SELECT 1"})
    pipeline = task_pipeline(task_frame(random_state=1))
    pipeline.steps.insert(0, ("query_load", step))
    record = {"connection": connection_map(kind, server), "fileEncoding": "utf-8"}
    out = refit(utilities(), pipeline, LinearRegression(), tmp_path, source=kind, query=QUERY,
                sql_connection_config=record, df=task_frame(n=5, random_state=9))
    assert pipeline.steps[0] == ("query_load", step)
    assert (step.task_type, step.server, step.port, step.query) == (kind, server.host, str(server.port), QUERY)
    assert len(out["df"]) == 48 and out["df"]["price"].tolist() == task_frame(n=48, random_state=3)["price"].tolist()
    assert "source" in record["connection"]  # a re-point leaves the caller's map as it was

    # Transform mode runs the step's query again without refitting it.
    schema = step.input_schema
    again = refit(utilities(), pipeline, LinearRegression(), tmp_path, source=kind, to_fit=False)
    assert step.input_schema is schema and len(again["df"]) == 48


def test_refit_from_the_same_kind_keeps_the_stored_query_unless_one_is_given(tmp_path, database):
    kind, server = database
    step = SqlTransformer(LOG, dict(connection_map(kind, server), task_type=kind))
    pipeline = task_pipeline(task_frame(random_state=1))
    pipeline.steps.insert(0, ("query_load", step))
    # The record names the same kind; the step keeps its stored connection and query.
    elsewhere = dict(connection_map(kind, server), server="elsewhere", query=None)
    record = {"connection": elsewhere, "fileEncoding": "utf-8"}
    out = refit(utilities(), pipeline, LinearRegression(), tmp_path, source=kind, sql_connection_config=record)
    assert step.query == QUERY and step.server == server.host and len(out["df"]) == 48

    fewer = QUERY + " LIMIT 30"
    out = refit(utilities(), pipeline, LinearRegression(), tmp_path, source=kind, sql_connection_config=record,
                query=fewer)
    assert step.query == fewer and len(out["df"]) == 30


def test_refit_inserts_a_source_step_when_the_reader_is_absent(tmp_path, database, monkeypatch, caplog):
    kind, server = database
    monkeypatch.setitem(sys.modules, "modules.read_from_sources.read_from_sources", None)
    monkeypatch.setitem(sys.modules, "app.modules.read_from_sources.read_from_sources", None)
    pipeline = task_pipeline(task_frame(random_state=1))
    conn = connection_map(kind, server)
    record = {"connection": conn, "fileEncoding": "utf-8", "UI_ip_address": "127.0.0.1", "UI_port_no": 9,
              "projectId": "p1"}
    out = refit(utilities(n_splits=3), pipeline, LinearRegression(), tmp_path, source="sql",
                sql_connection_config=record)
    name, step = pipeline.steps[0]
    assert name == "query_load" and step.sql_object is conn and "source" not in conn
    assert conn["task_type"] == kind and conn["encoding_codec"] == "utf-8"
    assert len(out["df"]) == 48 and list(out["split_dict"]) == ["train", "holdout", "dev"]
    assert not [m for m in messages(caplog, logging.INFO) if m.startswith("Pull done")]


def test_a_failing_query_reaches_the_caller(tmp_path, database):
    kind, server = database
    pipeline = task_pipeline(task_frame(random_state=1))
    record = {"connection": connection_map(kind, server), "fileEncoding": "utf-8"}
    pipeline.steps.insert(0, ("query_load", SqlTransformer(LOG, dict(record["connection"], task_type=kind))))
    with pytest.raises(Exception, match="no_such_table"):
        refit(utilities(), pipeline, LinearRegression(), tmp_path, source=kind, sql_connection_config=record,
              query="SELECT nothing FROM no_such_table")
