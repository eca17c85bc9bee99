"""Retraining a deployed model end to end: real model folders in a temporary working
directory, the MongoDB-wire server for the model, retrain, job and query records, and
MariaDB behind a stored connection for the database source."""
import hashlib
import html as html_lib
import json
import logging
import os
import pickle
import re

import numpy as np
import pandas as pd
import pymongo
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression
from xgboost import XGBRegressor
from sklearn.metrics import accuracy_score, f1_score, mean_squared_error, precision_score, r2_score

from orvalis.query_load import SqlTransformer
from tests.app.modules.training.conftest import FEATURES, task_frame, task_pipeline
from tests.app.modules.training.test_fit_bench_refit import QUERY, load_table

LOG = logging.getLogger("tests.refit_runner")
DEPLOYED = "sales-churn-0123456789abcdef01234567"
DEPLOYED_ID = "0123456789abcdef01234567"
MODEL_KEYS = [
    "modelFilePath", "createdAt", "fileSource", "trainingMetrics", "algoType", "algorithm", "classNames", "degree",
    "depVariable", "edaSummary", "exogVariable", "foreGround", "formData", "indepVariable", "indexPath",
    "isMultilabel", "modelDir", "modelName", "metaDataFilePath", "method", "noOfFeatures", "originalTrainingFile",
    "parentModelId", "predictiveModelingInfo", "problemType", "projectType", "resamplingMethod", "trainingId",
    "trainPipeFilePath", "projectId", "retrainingOptions", "scalarValue", "logTransformationColumns",
]
TASKS = {
    "regression": dict(algo="regression", target="price", model=LinearRegression, classes=None),
    "classification": dict(algo="classification", target="label", model=LogisticRegression, classes=["high", "low"]),
    "xgboost regression": dict(algo="regression", target="price", classes=None,
                               model=lambda: XGBRegressor(n_estimators=5, max_depth=2)),
    # the target is fitted as ln(price + 1) and the scores are taken after mapping back
    "log-damped regression": dict(algo="regression", target="price", model=LinearRegression, classes=None, shift=1.0),
}

pytestmark = [
    pytest.mark.filterwarnings("ignore:pandas only supports SQLAlchemy:UserWarning"),
    pytest.mark.filterwarnings("ignore:Note that pos_label:UserWarning"),
]


# --- the process's database ------------------------------------------------------------

@pytest.fixture(scope="module")
def refit_runner(vault):
    import app.modules.utils.refit_runner as module

    return module


@pytest.fixture
def db(refit_runner, monkeypatch, tmp_path):
    """The database, its retraining, model, job and query records cleared; the working
    directory a fresh folder, so that "models" is this test's own."""
    monkeypatch.chdir(tmp_path)
    handle = refit_runner.db
    for name in ("models", "retrain", "scheduler", "sql_config", "db_connection"):
        handle[name].delete_many({})
    return handle


# --- a deployed model --------------------------------------------------------------------

def prepared(pipeline, rows):
    """Rows through the task pipeline's steps as training runs them."""
    for _, step in pipeline.steps[:-1]:
        rows = step.transform(rows)
    return pipeline.steps[-1][1].transform(rows[sorted(FEATURES)])


def network_for(pipeline, frame):
    """A small Keras regression network for the pipeline's prepared features."""
    from modules.algorithms.ann import get_ann_regression_model

    inputs = prepared(pipeline, frame.copy()).shape[1]
    return get_ann_regression_model(input_dimension=inputs, activation="linear")


def deploy(db, kind="regression", model_dir=DEPLOYED, model_id=DEPLOYED_ID, pipeline=None, model_file="model.pkl"):
    """A model folder under "models" as the platform leaves it after training, and its record.
    A model file named ".h5" holds a Keras network."""
    task = TASKS[kind]
    folder = os.path.join("models", model_dir)
    os.makedirs(os.path.join(folder, "notebooks"))
    frame = task_frame(random_state=1)
    pipeline = pipeline if pipeline is not None else task_pipeline(frame, target=task["target"])
    with open(os.path.join(folder, "pipeline.pkl"), "wb") as f:
        pickle.dump(pipeline, f)
    if model_file.endswith(".h5"):
        network_for(pipeline, frame).save(os.path.join(folder, model_file))
    else:
        with open(os.path.join(folder, model_file), "wb") as f:
            pickle.dump(task["model"](), f)
    frame.to_pickle(os.path.join(folder, "original.pkl"))
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"modelId": model_id, "metaDataFilePath": "meta.json"}, f)
    with open(os.path.join(folder, "meta.json"), "w") as f:
        json.dump({"modelName": "churn"}, f)
    record = {
        "_id": model_id, "modelDir": model_dir, "modelName": "sales-churn-1700000000", "modelFilePath": model_file,
        "trainPipeFilePath": "pipeline.pkl", "originalTrainingFile": "original.pkl", "depVariable": task["target"],
        "indepVariable": [{"colName": c} for c in FEATURES], "algoType": task["algo"], "algorithm": "linear",
        "classNames": task["classes"], "isMultilabel": False, "metaDataFilePath": "meta.json", "degree": 1,
        "foreGround": "fg", "formData": {"form": 1}, "method": "auto", "noOfFeatures": 3,
        "predictiveModelingInfo": {"info": 1}, "trainingId": "training-1", "projectId": "project-1",
        "importedFrom": "bundle",
    }
    if "shift" in task:
        record.update(logTransformationColumns=[task["target"]], scalarValue=task["shift"])
    db.models.insert_one(dict(record))
    return record


def fresh_file(random_state=3, n=120):
    task_frame(random_state=random_state, n=n).to_csv("fresh.csv", index=False)
    return {"filePath": "fresh.csv"}


def request(**changes):
    settings = {"overwriteModel": False, "source": "file", "retrainType": "refit", "mergeData": False}
    settings.update(changes)
    return settings


def folder_digest(folder):
    """Every file of a folder with the digest of its bytes."""
    digest = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                digest[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return digest


def holdout_scores(refit_runner, folder, kind, model_file="model.pkl"):
    """The stored model's predictions on the stored hold-out rows, prepared as in training,
    and scikit-learn's scores of them."""
    task = TASKS[kind]
    read = refit_runner.read_object
    pipeline, frame = read(os.path.join(folder, "pipeline.pkl")), read(os.path.join(folder, "trainingFile.pkl"))
    rows = frame.loc[read(os.path.join(folder, "split_dict.pkl"))["holdout"]]
    predictor = refit_runner.PerformPrediction(logger=LOG, algo_type=task["algo"], task_pipeline_filepath="unused",
                                               target_name=task["target"])
    y_pred = predictor.predict(prepared(pipeline, rows.copy()), os.path.join(folder, model_file),
                               class_names=task["classes"])["predictions"]
    if "shift" in task:
        y_pred = np.exp(y_pred) - task["shift"]
    y_true = rows[task["target"]]
    if task["algo"] == "classification":
        return {"testScore": accuracy_score(y_true, y_pred), "f1Score": f1_score(y_true, y_pred, average="macro"),
                "precision": round(precision_score(y_true, y_pred, average="micro"), 2)}
    r_squared = abs(r2_score(y_true, y_pred))
    return {"rSquared": r_squared if r_squared <= 1 else 0,
            "Mean Square Error": round(mean_squared_error(y_true, y_pred), 2)}


# --- retrain records and the job hand-over -----------------------------------------------

def test_record_lookup_by_retraining_or_model(refit_runner, db):
    db.retrain.insert_many([{"_id": "a" * 24, "modelId": "m1"}, {"_id": "b" * 24, "modelId": "m2"}])
    get = refit_runner.Retrain._get_retrain_config
    assert get(retrain_id="a" * 24)["modelId"] == "m1"
    assert get(retrain_id="b" * 24, model_id="m1")["_id"] == "a" * 24  # the model id counts
    assert get(retrain_id="c" * 24) is None and get(model_id="m3") is None
    with pytest.raises(TypeError):
        get(retrain_id={"$ne": None})


class TaskRecorder:
    """The task service, recording the hand-overs it is asked for."""
    calls = []

    def __init__(self, logger):
        self.logger = logger

    def update_task(self, job_id, old_task_id, link):
        TaskRecorder.calls.append((job_id, old_task_id, link))


@pytest.mark.parametrize(
    "earlier, job_id, old_task",
    [
        ([], "job-1", "own"),                       # the job's first retraining hands over from itself
        (["1" * 24, "2" * 24], "job-1", "2" * 24),  # the newest earlier record of the job
        (["1" * 24, "f" * 24], "job-1", "f" * 24),  # a record newer than this one's id
        (["1" * 24], None, None),                   # a job id of None names no job
        (["1" * 24], "absent", None),
    ],
)
def test_job_hand_over(refit_runner, db, monkeypatch, earlier, job_id, old_task):
    import app.modules.utils.task as task
    monkeypatch.setattr(task, "Task", TaskRecorder)
    monkeypatch.setattr(TaskRecorder, "calls", [])
    for rid in earlier:
        db.retrain.insert_one({"_id": rid, "jobId": "job-1"})
    settings = request(jobId=job_id) if job_id != "absent" else request()
    retrain = refit_runner.Retrain(LOG, deploy(db), settings)
    rid = retrain.current_retrain_id
    stored = db.retrain.find_one({"_id": rid})
    assert {k: stored[k] for k in settings} == settings
    if old_task is None:
        assert TaskRecorder.calls == []
    else:
        old = rid if old_task == "own" else old_task
        assert TaskRecorder.calls == [(job_id, old, {"taskId": rid, "taskType": "retrain"})]


def test_the_job_links_the_new_retraining_in_place_of_the_last(refit_runner, db):
    db.retrain.insert_one({"_id": "1" * 24, "jobId": "job-1"})
    db.scheduler.insert_one({"_id": "job-1", "task": [{"taskId": "m" * 24, "taskType": "monitor"},
                                                      {"taskId": "1" * 24, "taskType": "retrain"}]})
    retrain = refit_runner.Retrain(LOG, deploy(db), request(jobId="job-1"))
    assert db.scheduler.find_one({"_id": "job-1"})["task"] == [
        {"taskId": "m" * 24, "taskType": "monitor"}, {"taskId": retrain.current_retrain_id, "taskType": "retrain"}]


@pytest.mark.parametrize(
    "flag, overwrites",
    [(True, True), ("true", True), ("TRUE", True), (False, False), ("false", False), ("False", False),
     (0, False), (None, False)],
)
def test_overwrite_flag(refit_runner, db, flag, overwrites):
    record = deploy(db)
    retrain = refit_runner.Retrain(LOG, record, request(overwriteModel=flag))
    assert hasattr(retrain, "model_info") is overwrites
    assert retrain.cur_model_info == record
    assert db.retrain.count_documents({"_id": retrain.current_retrain_id}) == 1


@pytest.mark.parametrize(
    "settings, model_record, error",
    [
        ({"source": "file"}, True, KeyError),                    # overwriteModel is required
        (request(overwriteModel="yes"), True, ValueError),       # neither true nor false
        (request(overwriteModel=True), False, LookupError),      # nothing to overwrite
        (request(jobId={"$ne": None}), True, TypeError),         # ids are texts
    ],
)
def test_construction_refuses_before_writing(refit_runner, db, settings, model_record, error):
    record = deploy(db)
    if not model_record:
        db.models.delete_many({})
    with pytest.raises(error):
        refit_runner.Retrain(LOG, record, settings)
    assert db.retrain.count_documents({}) == 0


@pytest.mark.parametrize("overwrite, verb", [(True, "overwritten"), (False, "retrained")])
def test_retraining_with_the_database_out_of_reach_says_so(refit_runner, db, monkeypatch, overwrite, verb):
    """A lookup that fails is no answer on whether the record exists: the error names the
    driver's failure instead of "no model record", and nothing is written or moved."""
    import socket

    import app.modules.utils.bundle_slot as bundle_slot

    record = deploy(db)
    before = folder_digest("models")
    with socket.socket() as probe:           # a port nothing listens on: a stopped server
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with pymongo.MongoClient("127.0.0.1", port, serverSelectionTimeoutMS=300) as stopped:
        monkeypatch.setattr(bundle_slot, "db", stopped[db.name])
        monkeypatch.setattr(refit_runner, "db", stopped[db.name])
        with pytest.raises(RuntimeError) as info:
            refit_runner.Retrain(LOG, record, request(overwriteModel=overwrite))
    message = str(info.value)
    assert message.startswith(f"The model record of the model folder {DEPLOYED!r} could not be looked up, so the "
                              f"model cannot be {verb}: 127.0.0.1:{port}: [Errno 111] Connection refused")
    assert message.endswith(". Nothing was changed.") and len(message) < 500
    assert folder_digest("models") == before and db.retrain.count_documents({}) == 0


def test_overwriting_retraining_takes_the_model_record_over(refit_runner, db):
    record = deploy(db)
    db.retrain.insert_one({"_id": "5" * 24, "modelId": DEPLOYED_ID, "retrainedAt": "then", "source": "file"})
    retrain = refit_runner.Retrain(LOG, record, request(overwriteModel=True, note="second"))
    assert retrain.current_retrain_id == "5" * 24
    # A failed run keeps the record it took over and the deployed model's record.
    assert retrain.retrain_model({"filePath": "missing.csv"}).startswith("[Errno 2]")
    assert db.retrain.find_one({"_id": "5" * 24})["note"] == "second"
    assert db.models.count_documents({"_id": DEPLOYED_ID}) == 1


# --- runs ----------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", list(TASKS))
def test_retrain_from_a_file_into_a_new_model(refit_runner, db, kind):
    record = deploy(db, kind)
    before = folder_digest(os.path.join("models", DEPLOYED))
    retrain = refit_runner.Retrain(LOG, record, request())
    result = retrain.retrain_model(fresh_file())

    assert isinstance(result, tuple), result
    retrain_id, model_id, name, metrics, html = result
    assert retrain_id == retrain.current_retrain_id and model_id != DEPLOYED_ID
    assert name.startswith("churn-") and name.split("-")[1].isdigit()
    folder = os.path.join("models", "sales-churn-" + model_id)
    assert retrain.model_filepath == os.path.join(os.getcwd(), folder, "model.pkl")
    assert retrain.pipeline == os.path.join(os.getcwd(), folder, "pipeline.pkl")
    assert folder_digest(os.path.join("models", DEPLOYED)) == before
    assert sorted(os.listdir(folder)) == sorted(
        ["config.json", "meta.json", "model.pkl", "notebooks", "original.pkl", "pipeline.pkl", "split_dict.pkl",
         "trainingFile.pkl"])

    stored = db.models.find_one({"_id": model_id})
    assert sorted(stored) == sorted(MODEL_KEYS + ["_id"])
    assert stored["modelDir"] == "sales-churn-" + model_id and stored["parentModelId"] == DEPLOYED_ID
    assert stored["modelFilePath"] == "model.pkl" and stored["indexPath"] == "split_dict.pkl"
    assert stored["trainingMetrics"] == json.loads(json.dumps(metrics))
    assert stored["retrainingOptions"]["_id"] == retrain_id
    done = db.retrain.find_one({"_id": retrain_id})
    assert done["modelId"] == model_id and done["retrainedAt"] == stored["createdAt"]

    # The hold-out scores are scikit-learn's on the stored model's hold-out predictions.
    expected = holdout_scores(refit_runner, folder, kind)
    losses = {loss["name"]: loss["value"] for loss in metrics["losses"]}
    for key, value in expected.items():
        assert metrics.get(key, losses.get(key)) == pytest.approx(value, abs=1e-9)

    assert re.findall(r"<th>(.*?)</th>", html) == ["name", "value"]
    labels = [html_lib.unescape(label) for label in re.findall(r"<tr>\s*<td>(.*?)</td>", html)]
    if TASKS[kind]["algo"] == "classification":
        assert list(metrics)[-3:] == ["precision", "recall", "accuracy"]
        assert labels == ["Log Loss", "Hamming Loss", "accuracy", "precision", "recall", "f1Score",
                                          "ROC-AUC Score", "Mathew's Coeff."]
    else:
        assert labels == [loss["name"] for loss in metrics["losses"]] + ["R-squared",
                                                                                         "Adjusted R-squared"]


def test_overwrite_keeps_the_model_id_folder_and_other_keys(refit_runner, db):
    record = deploy(db)
    first = refit_runner.Retrain(LOG, record, request(overwriteModel=True)).retrain_model(fresh_file())
    assert first[1] == DEPLOYED_ID, first
    assert os.listdir("models") == [DEPLOYED]
    stored = db.models.find_one({"_id": DEPLOYED_ID})
    assert stored["importedFrom"] == "bundle" and stored["parentModelId"] == DEPLOYED_ID
    assert stored["modelDir"] == DEPLOYED and stored["modelName"] == first[2]
    assert not [n for n in os.listdir(os.path.join("models", DEPLOYED)) if n.startswith(".")]

    # The next overwriting retraining continues the first one's record.
    second = refit_runner.Retrain(LOG, db.models.find_one({"_id": DEPLOYED_ID}), request(overwriteModel="true"))
    assert second.current_retrain_id == first[0]
    assert second.retrain_model(fresh_file(random_state=4))[0] == first[0]
    assert db.retrain.count_documents({}) == 1


def test_a_keras_network_is_written_as_hdf5(refit_runner, db):
    record = deploy(db, model_file="model.h5")
    result = refit_runner.Retrain(LOG, record, request()).retrain_model(fresh_file())
    assert isinstance(result, tuple), result
    folder = os.path.join("models", "sales-churn-" + result[1])
    with open(os.path.join(folder, "model.h5"), "rb") as f:
        assert f.read(8) == b"\x89HDF\r\n\x1a\n"
    assert db.models.find_one({"_id": result[1]})["modelFilePath"] == "model.h5"
    expected = holdout_scores(refit_runner, folder, "regression", model_file="model.h5")
    assert result[3]["losses"][0] == {"name": "Mean Square Error", "value": expected["Mean Square Error"]}
    assert result[3]["rSquared"] == pytest.approx(expected["rSquared"], abs=1e-6)


@pytest.mark.parametrize("retrain_type", ["transform", "Refit"])
def test_a_run_that_does_not_refit_keeps_the_pipeline_file(refit_runner, db, retrain_type):
    record = deploy(db)
    pipeline_file = os.path.join("models", DEPLOYED, "pipeline.pkl")
    before = folder_digest(os.path.join("models", DEPLOYED))["pipeline.pkl"]
    result = refit_runner.Retrain(LOG, record, request(overwriteModel=True, retrainType=retrain_type)).retrain_model(
        fresh_file())
    assert isinstance(result, tuple), result
    assert folder_digest(os.path.join("models", DEPLOYED))["pipeline.pkl"] == before
    assert os.path.exists(pipeline_file)


class FailingPickle:
    """The pickle module, failing when it writes the training frame."""

    def __init__(self, real):
        self.real = real

    def dump(self, value, file):
        if isinstance(value, pd.DataFrame):
            raise pickle.PicklingError("disk full")
        return self.real.dump(value, file)


def registry_failing(model_id, data):
    """The registry answering an error without writing (a write that did land counts as
    registered: see the fault tests)."""
    return "connection reset"


class RetrainRecordsLost:
    """The database, its connection lost when a run completes its retrain record."""

    def __init__(self, real):
        self.real = real

    def __getitem__(self, name):
        collection = self.real[name]
        if name != "retrain":
            return collection

        class Records:
            def __getattr__(self, attr):
                return getattr(collection, attr)

            def update_one(self, filter, update, **kw):
                if "modelId" in update["$set"]:
                    raise pymongo.errors.AutoReconnect("connection lost")
                return collection.update_one(filter, update, **kw)

        return Records()


@pytest.mark.parametrize("overwrite", [False, True])
@pytest.mark.parametrize("fault", ["file", "registration", "retrain record"])
def test_a_run_failing_half_way_leaves_the_deployed_model_as_it_was(refit_runner, db, monkeypatch, overwrite,
                                                                    fault):
    record = deploy(db)
    folder = os.path.join("models", DEPLOYED)
    before = folder_digest(folder)
    retrain = refit_runner.Retrain(LOG, record, request(overwriteModel=overwrite))
    paths = (retrain.model_filepath, retrain.pipeline)
    if fault == "file":
        monkeypatch.setattr(refit_runner, "pickle", FailingPickle(pickle))
        message = "disk full"
    elif fault == "registration":
        monkeypatch.setattr(refit_runner, "update_models_collection", registry_failing)
        message = "The model could not be registered: connection reset"
    else:  # after every file is in place and the model record is written
        monkeypatch.setattr(refit_runner, "db", RetrainRecordsLost(db))
        message = "connection lost"

    assert retrain.retrain_model(fresh_file()) == message
    assert os.listdir("models") == [DEPLOYED]
    assert folder_digest(folder) == before
    assert list(db.models.find()) == [record]
    assert db.retrain.count_documents({}) == 0
    assert (retrain.model_filepath, retrain.pipeline) == paths


# --- database source -------------------------------------------------------------------------

def store_query(refit_runner, db, server, password):
    from app.modules.utils.db_link import Connection, SqlConfig
    Connection(LOG).create_db_connection({"connectionName": "sales db", "source": "mysql", "address": server.host,
                                          "port": server.port, "username": server.user, "password": password})
    connection = db.db_connection.find_one({"connectionName": "sales db"})
    assert connection["password"] != password  # sealed at rest
    SqlConfig(LOG).create_sql_config({"configName": "sales", "connectionId": connection["_id"],
                                      "database": server.database, "sqlQuery": QUERY})
    return db.sql_config.find_one({"configName": "sales"})["_id"]


def sql_pipeline(step):
    pipeline = task_pipeline(task_frame(random_state=1))
    pipeline.steps.insert(0, ("query_load", SqlTransformer(LOG, step)))
    return pipeline


def mariadb_step(maria, **changes):
    step = {"task_type": "mysql", "server": maria.host, "port": maria.port, "database": maria.database,
            "username": maria.user, "password": maria.password, "query": "SELECT qty FROM elsewhere"}
    step.update(changes)
    return step


@pytest.mark.parametrize(
    "step_changes, data",
    [
        ({}, {"sqlQuery": None}),  # a step of the connection's kind: the stored query replaces the step's
        ({}, {}),                  # a request without a query reads as one with None
        ({"task_type": "postgresql", "server": "old-host", "port": 1, "password": "old"}, {}),  # re-pointed
    ],
)
def test_retrain_from_mariadb_through_a_stored_connection(refit_runner, db, mariadb_server, step_changes, data):
    rows = task_frame(random_state=5, n=90)
    load_table("mysql", mariadb_server, rows)
    record = deploy(db, pipeline=sql_pipeline(mariadb_step(mariadb_server, **step_changes)))
    config_id = store_query(refit_runner, db, mariadb_server, mariadb_server.password)
    retrain = refit_runner.Retrain(LOG, record, request(source="sql", configId=config_id))
    result = retrain.retrain_model(data)
    assert isinstance(result, tuple), result
    folder = os.path.dirname(retrain.model_filepath)
    frame = refit_runner.read_object(os.path.join(folder, "trainingFile.pkl"))
    assert len(frame) == len(rows)
    step = refit_runner.read_object(os.path.join(folder, "pipeline.pkl")).named_steps["query_load"]
    assert (step.task_type, step.server, step.query) == ("mysql", mariadb_server.host, QUERY)


@pytest.mark.parametrize(
    "settings, records, answer",
    [
        (dict(configId="c" * 24), "none", "SQL connection not found"),
        (dict(configId="c" * 24), "query only", "DB connection not found"),
    ],
)
def test_missing_stored_records_end_the_run(refit_runner, db, mariadb_server, settings, records, answer):
    record = deploy(db, pipeline=sql_pipeline(mariadb_step(mariadb_server)))
    if records == "query only":
        db.sql_config.insert_one({"_id": "c" * 24, "connectionId": "d" * 24, "database": "x", "sqlQuery": QUERY})
    retrain = refit_runner.Retrain(LOG, record, request(source="sql", **settings))
    assert retrain.retrain_model({}) == answer
    assert db.retrain.count_documents({"_id": retrain.current_retrain_id}) == 1  # no clean-up


def frame_without_shop():
    task_frame(random_state=3).drop(columns=["shop"]).to_csv("fresh.csv", index=False)
    return {"filePath": "fresh.csv"}


@pytest.mark.parametrize(
    "settings, data, answer",
    [
        (request(), frame_without_shop, "Uploaded file/data does not contain "),  # the refit's own answer
        (request(), lambda: {"filePath": "missing.csv"}, "[Errno 2] No such file or directory: 'missing.csv'"),
        (request(), lambda: {}, "'filePath'"),
        (request(source="sql"), lambda: {"sqlQuery": QUERY}, "The task pipeline has no SQL source step"),
    ],
)
def test_a_failed_run_answers_and_clears_its_record(refit_runner, db, settings, data, answer):
    retrain = refit_runner.Retrain(LOG, deploy(db), settings)
    assert retrain.retrain_model(data()).startswith(answer)
    assert db.retrain.count_documents({}) == 0
    assert os.listdir("models") == [DEPLOYED]


def test_a_model_folder_name_is_one_folder_under_models(refit_runner, db, tmp_path):
    record = dict(deploy(db), modelDir=os.path.join("..", "outside"))
    (tmp_path / "outside").mkdir()
    retrain = refit_runner.Retrain(LOG, record, request())
    assert retrain.retrain_model(fresh_file()).startswith("The model folder name is not a single folder name")
    assert os.listdir(tmp_path / "outside") == [] and os.listdir("models") == [DEPLOYED]


@pytest.mark.parametrize("missing", ["overwriteModel", "source", "retrainType", "mergeData"])
def test_a_request_without_a_required_key_is_answered_in_words(refit_runner, db, missing):
    settings = request()
    del settings[missing]
    text = f"The request has no {missing!r}."
    if missing == "overwriteModel":                     # read when the retraining is set up
        with pytest.raises(KeyError) as caught:
            refit_runner.Retrain(LOG, deploy(db), settings)
        assert str(caught.value) == text
    else:                                               # read when the run starts
        retrain = refit_runner.Retrain(LOG, deploy(db), settings)
        assert retrain.retrain_model(fresh_file()) == text
    assert db.retrain.count_documents({}) == 0
    assert os.listdir("models") == [DEPLOYED]
