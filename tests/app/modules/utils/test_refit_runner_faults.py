"""Retraining under faults, in both modes: the database lost before each of its calls, and the
process killed at each step of the file phase. After each fault the deployed folder is the old
model or the new one, file for file, and every model record names a complete folder whose
model scores as the record says; the next retraining settles whatever the faulty run left."""
import os
import signal
import subprocess
import sys

import pymongo
import pytest

from tests.app.modules.utils.killed_retraining import STEPS
from tests.app.modules.utils.test_refit_runner import (  # noqa: F401  (fixtures)
    DEPLOYED, DEPLOYED_ID, LOG, db, deploy, folder_digest, fresh_file, holdout_scores, refit_runner, request)

pytestmark = [
    pytest.mark.filterwarnings("ignore:Note that pos_label:UserWarning"),
]

NEW_FILES = {"trainingFile.pkl", "split_dict.pkl"}


def assert_holds_a_new_model(refit_runner, folder, old_digest, record=None):
    """`folder` is a whole retrained model (the deployed files with new ones written over
    them); with `record`, the record names its files and its hold-out scores are the model's."""
    digest = folder_digest(folder)
    assert set(digest) == set(old_digest) | NEW_FILES, folder
    assert digest["model.pkl"] != old_digest["model.pkl"]
    scores = holdout_scores(refit_runner, folder, "regression")
    if record is not None:
        for key in ("modelFilePath", "trainPipeFilePath", "indexPath"):
            assert record[key] in digest, key
        assert record["trainingMetrics"]["rSquared"] == pytest.approx(scores["rSquared"], abs=1e-9)


def notes_left():
    """The notes that runs left for the next one to settle."""
    work = os.path.join("models", ".retraining")
    return sorted(name for name in os.listdir(work) if name.endswith(".json")) if os.path.isdir(work) else []


def assert_consistent(refit_runner, db, deployed_record, old_digest, settled, killed=False):
    """The deployed folder is the old model or a whole new one, and agrees with its record
    (a run killed between the two cannot make it agree, nor can a run that could not read
    back whether its record was written and left its note: the new folder may then stand
    under the old record; the next run settles both). Every record names files that are
    there, and every model record but the deployed one a whole folder of its model. Once
    `settled`, no folder is left without a record and nothing is left beside the models."""
    deployed = os.path.join("models", DEPLOYED)
    stored = db.models.find_one({"_id": DEPLOYED_ID})
    if folder_digest(deployed) != old_digest:
        unsettled = killed or (stored == deployed_record and bool(notes_left()))
        assert_holds_a_new_model(refit_runner, deployed, old_digest, None if unsettled else stored)
    elif not killed:
        assert stored == deployed_record
    registered = set()
    for record in db.models.find():
        registered.add(record["modelDir"])
        named = [record[key] for key in ("modelFilePath", "trainPipeFilePath", "indexPath") if key in record]
        assert set(named) <= set(folder_digest(os.path.join("models", record["modelDir"]))), record["modelDir"]
        if record["_id"] != DEPLOYED_ID:
            assert_holds_a_new_model(refit_runner, os.path.join("models", record["modelDir"]), old_digest, record)
    for retraining in db.retrain.find({"modelId": {"$exists": True}}):
        assert db.models.count_documents({"_id": retraining["modelId"]}) == 1
    if settled:
        assert sorted(os.listdir("models")) == sorted(registered)


def retrain_again(refit_runner, db, overwrite):
    """The next retraining of the deployed model, with the database at hand."""
    record = db.models.find_one({"_id": DEPLOYED_ID})
    result = refit_runner.Retrain(LOG, record, request(overwriteModel=overwrite)).retrain_model(
        fresh_file(random_state=4))
    assert isinstance(result, tuple), result


def fresh_case(db, folder):
    """A working directory of its own and a freshly deployed model."""
    folder.mkdir()
    os.chdir(folder)
    for name in ("models", "retrain"):
        db[name].delete_many({})
    record = deploy(db)
    return record, folder_digest(os.path.join("models", DEPLOYED))


# --- the database lost ---------------------------------------------------------------------

class FaultyDatabase:
    """The database as the modules see it. The call numbered `lost_at` (counting calls on
    its collections from 0), or the first call named `lost_at` ("models.update_one"), fails
    as when the connection is gone, and so does every later one, unless `once`: then the
    database is back for the calls after it. With `applied`, that first lost call is carried
    out before its answer is lost (the server went away after applying it)."""

    def __init__(self, real, lost_at, once, applied=False):
        self.real, self.lost_at, self.once, self.applied = real, lost_at, once, applied
        self.calls, self.failed = 0, []

    def __getitem__(self, name):
        return FaultyCollection(self, name)

    def __getattr__(self, name):
        return FaultyCollection(self, name)


class FaultyCollection:
    def __init__(self, database, name):
        self.database, self.name = database, name

    def __getattr__(self, operation):
        database = self.database
        method = getattr(database.real[self.name], operation)

        def call(*args, **kw):
            number = database.calls
            database.calls += 1
            if database.lost_at == f"{self.name}.{operation}":
                database.lost_at = number
            lost_at = database.lost_at
            if isinstance(lost_at, int) and (number == lost_at or (number > lost_at and not database.once)):
                database.failed.append(f"{self.name}.{operation}")
                if number == lost_at and database.applied:
                    method(*args, **kw)
                raise pymongo.errors.AutoReconnect("connection lost")
            return method(*args, **kw)

        return call


@pytest.mark.parametrize("overwrite", [False, True], ids=["new model", "overwrite"])
@pytest.mark.parametrize("once", [False, True], ids=["lost", "one call lost"])
def test_the_database_lost_before_each_call(refit_runner, db, monkeypatch, tmp_path, overwrite, once):
    import app.modules.utils.bundle_slot as bundle_slot

    first_failures = []
    lost_at = 0
    while True:
        record, old_digest = fresh_case(db, tmp_path / str(lost_at))
        retrain = refit_runner.Retrain(LOG, record, request(overwriteModel=overwrite))
        faulty = FaultyDatabase(db, lost_at, once)
        with monkeypatch.context() as patch:
            patch.setattr(refit_runner, "db", faulty)
            patch.setattr(bundle_slot, "db", faulty)
            try:
                result = retrain.retrain_model(fresh_file())
            except pymongo.errors.AutoReconnect:  # the clean-up of the retrain record failed too
                result = "connection lost"
        if isinstance(result, tuple):
            break  # the run made fewer calls than lost_at
        assert result in ("connection lost", "The model could not be registered: connection lost") or result.startswith(
            "The model could not be registered: connection lost; whether its record was written is not known"), result
        first_failures.append(faulty.failed[0])
        assert_consistent(refit_runner, db, record, old_digest, settled=False)
        retrain_again(refit_runner, db, overwrite)
        assert_consistent(refit_runner, db, record, old_digest, settled=True)
        lost_at += 1
    assert {"retrain.find", "models.update_one", "retrain.update_one"} <= set(first_failures), first_failures


def retrain_with_lost_registry_answer(refit_runner, db, monkeypatch, record, overwrite, then_lost):
    """One retraining whose registry write is applied and then answered with AutoReconnect;
    with `then_lost` the database stays gone for every later call. The run's answer (or the
    error its clean-up raised) and the lost calls."""
    import app.modules.utils.bundle_slot as bundle_slot

    retrain = refit_runner.Retrain(LOG, record, request(overwriteModel=overwrite))
    faulty = FaultyDatabase(db, "models.update_one", once=not then_lost, applied=True)
    with monkeypatch.context() as patch:
        patch.setattr(refit_runner, "db", faulty)
        patch.setattr(bundle_slot, "db", faulty)
        try:
            result = retrain.retrain_model(fresh_file())
        except pymongo.errors.AutoReconnect as error:  # the clean-up of the retrain record
            result = error
    return result, faulty.failed


def new_record(db, overwrite):
    """The record the run wrote: the deployed one when overwriting, else the only other one."""
    if overwrite:
        return db.models.find_one({"_id": DEPLOYED_ID})
    [record] = db.models.find({"_id": {"$ne": DEPLOYED_ID}})
    return record


@pytest.mark.parametrize("overwrite", [False, True], ids=["new model", "overwrite"])
def test_a_registration_whose_answer_is_lost_is_read_back(refit_runner, db, monkeypatch, tmp_path, caplog,
                                                          overwrite):
    record, old_digest = fresh_case(db, tmp_path / "run")
    result, failed = retrain_with_lost_registry_answer(refit_runner, db, monkeypatch, record, overwrite, False)

    # The record landed: the model is registered, its folder in place, the retraining completed.
    assert failed == ["models.update_one"]
    assert isinstance(result, tuple), result
    stored = new_record(db, overwrite)
    assert stored["_id"] == result[1] and stored["modelName"] == result[2]
    assert_holds_a_new_model(refit_runner, os.path.join("models", stored["modelDir"]), old_digest, stored)
    assert db.retrain.find_one({"_id": result[0]})["modelId"] == result[1]
    assert_consistent(refit_runner, db, record, old_digest, settled=True)
    assert any("but the model record of " + stored["modelDir"] + " was written" in m for m in caplog.messages)


@pytest.mark.parametrize("overwrite", [False, True], ids=["new model", "overwrite"])
def test_a_registration_that_cannot_be_read_back_is_left_to_the_next_run(refit_runner, db, monkeypatch, tmp_path,
                                                                         caplog, overwrite):
    record, old_digest = fresh_case(db, tmp_path / "run")
    result, failed = retrain_with_lost_registry_answer(refit_runner, db, monkeypatch, record, overwrite, True)

    # The record the lost answer hid names the new folder, which stays in place, whole; the
    # note is left for the next run.
    stored = new_record(db, overwrite)
    assert_holds_a_new_model(refit_runner, os.path.join("models", stored["modelDir"]), old_digest, stored)
    assert notes_left() == [stored["modelDir"] + ".json"]
    assert failed[:2] == ["models.update_one", "models.find_one"], failed
    [failure] = [r for r in caplog.records if r.getMessage() == "Cannot perform retraining."]
    assert str(failure.exc_info[1]).startswith(
        "The model could not be registered: connection lost; whether its record was written is not known: "
        "reading it back failed too (connection lost)")
    assert_consistent(refit_runner, db, record, old_digest, settled=False)

    retrain_again(refit_runner, db, overwrite)
    assert notes_left() == []
    assert_consistent(refit_runner, db, record, old_digest, settled=True)
    if not overwrite:  # the settled run was completed: the new model is kept
        assert db.models.count_documents({"_id": stored["_id"]}) == 1


# --- the process killed ----------------------------------------------------------------------

@pytest.fixture(scope="module")
def killer(mongo_server, vault, tmp_path_factory):
    """The process that runs retrainings which kill themselves: loaded once, it forks one
    process per case. Gives a function (step, overwrite, folder) -> that process's exit code."""
    env = dict(os.environ, MONGODB_HOSTNAME=mongo_server.host, MONGODB_PORT=str(mongo_server.port))
    env.pop("MONGODB_USERNAME", None)
    env.pop("MONGODB_PASSWORD", None)
    errors = tmp_path_factory.mktemp("killer") / "errors.txt"
    script = os.path.join(os.path.dirname(__file__), "killed_retraining.py")
    with open(errors, "w") as err:
        process = subprocess.Popen([sys.executable, script], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=err, text=True)
    try:
        assert process.stdout.readline() == "ready\n", errors.read_text()[-3000:]

        def run(step, overwrite, folder):
            process.stdin.write(f"{step}\t{int(overwrite)}\t{folder}\n")
            process.stdin.flush()
            code = int(process.stdout.readline())
            return code, errors.read_text()[-3000:]

        yield run
    finally:
        process.stdin.close()
        process.wait(timeout=60)


# A new model's run has no replaced folder to remove at its end.
KILLS = [pytest.param(step, overwrite, id=f"{step}, {'overwrite' if overwrite else 'new model'}")
         for overwrite in (False, True) for step in STEPS if overwrite or step != "tidying"]


@pytest.mark.parametrize("step, overwrite", KILLS)
def test_a_retraining_killed_at_each_step_is_settled_by_the_next(refit_runner, db, killer, tmp_path, overwrite,
                                                                  step):
    record, old_digest = fresh_case(db, tmp_path / "run")
    fresh_file()
    code, errors = killer(step, overwrite, os.getcwd())
    assert code == -signal.SIGKILL, errors

    assert_consistent(refit_runner, db, record, old_digest, settled=False, killed=True)
    retrain_again(refit_runner, db, overwrite)
    assert_consistent(refit_runner, db, record, old_digest, settled=True)


# --- two runs at once ------------------------------------------------------------------------

def test_a_run_at_work_is_left_alone_and_a_second_writer_refused(refit_runner, db, monkeypatch, tmp_path):
    import threading

    record, old_digest = fresh_case(db, tmp_path / "run")
    register = refit_runner.update_models_collection
    at_registration, go_on = threading.Event(), threading.Event()

    def slow_registration(model_id, data):
        at_registration.set()
        assert go_on.wait(60)
        return register(model_id, data)

    monkeypatch.setattr(refit_runner, "update_models_collection", slow_registration)
    results = {}
    first = threading.Thread(target=lambda: results.update(first=refit_runner.Retrain(
        LOG, record, request(overwriteModel=True)).retrain_model(fresh_file())))
    first.start()
    try:
        assert at_registration.wait(60)  # the first run's new folder is in place, its note held
        # A second run settles nothing of the first one's and may not write the same folder.
        second = refit_runner.Retrain(LOG, record, request(overwriteModel=True)).retrain_model(fresh_file(4))
        assert second == ("Another retraining is writing the model folder " + DEPLOYED + "; try again when it ends.")
    finally:
        go_on.set()
        first.join(60)
    assert isinstance(results["first"], tuple), results
    assert_consistent(refit_runner, db, record, old_digest, settled=True)
