"""Monitor records against the MongoDB-wire test server, with the alert stand-in and a
recording task service."""
import re
import sys
import types
from datetime import datetime

import pytest

from tests.app.modules.utils.test_scheduler import record_run

pytestmark = pytest.mark.usefixtures("jobs_db")  # every test starts without records


@pytest.fixture
def monitor_module(vault):
    import app.modules.utils.monitor as monitor

    return monitor


class Calls(list):
    service = None


@pytest.fixture
def tasks(monkeypatch):
    """The task service, replaced by one that records its calls; `fail` makes them raise."""
    calls = Calls()

    class Task:
        fail = None

        def __init__(self, logger):
            self.logger = logger

        def update_task(self, job_id, task_id, link, request_type="insert"):
            calls.append(("update_task", job_id, task_id, link, request_type))
            if Task.fail:
                raise RuntimeError(Task.fail)

        def remove_task(self, task_id):
            calls.append(("remove_task", task_id))
            if Task.fail:
                raise RuntimeError(Task.fail)

    module = types.ModuleType("app.modules.utils.task")
    module.Task = Task
    monkeypatch.setitem(sys.modules, "app.modules.utils.task", module)
    calls.service = Task
    return calls


@pytest.fixture
def monitors(monitor_module, job_logger, db, tasks):
    return monitor_module.Monitor(job_logger)


def link(monitor_id):
    return {"taskId": monitor_id, "taskType": "monitor"}


def only_id(db):
    [doc] = db.monitor.find()
    return doc["_id"]


# --- create ------------------------------------------------------------------------------

@pytest.mark.parametrize("fields, job_call", [
    ({"monitorName": "drift", "modelId": "m1", "jobId": "j1", "alertId": None}, ("j1", "insert")),
    ({"monitorName": "drift", "modelId": "m1", "jobId": None}, (None, "insert")),
    ({"monitorName": "drift", "modelId": "m1"}, None),
])
def test_create_stores_the_monitor_and_attaches_its_job(monitors, db, tasks, fields, job_call):
    db.scheduler.insert_one({"_id": "j1", "task": []})
    before = datetime.now()
    given = dict(fields)
    answer = monitors.create_monitor(given)

    assert answer is given
    assert set(answer) == set(fields) | {"createdBy", "createdAt", "status"}
    assert answer["status"] == "created" and re.fullmatch(r"[0-9a-f]{24}", answer["createdBy"])
    assert before <= answer["createdAt"] <= datetime.now()
    monitor_id = only_id(db)
    assert re.fullmatch(r"[0-9a-f]{24}", monitor_id) and monitor_id != answer["createdBy"]
    stored = db.monitor.find_one({"_id": monitor_id})
    assert {k: v for k, v in stored.items() if k not in ("_id", "createdAt")} == {
        k: v for k, v in answer.items() if k != "createdAt"}
    expected = [] if job_call is None else [
        ("update_task", job_call[0], monitor_id, link(monitor_id), job_call[1])]
    assert tasks == expected


def test_two_creates_store_two_monitors(monitors, db):
    monitors.create_monitor({"monitorName": "a"})
    monitors.create_monitor({"monitorName": "a"})
    assert len({doc["_id"] for doc in db.monitor.find()}) == 2


# --- update ------------------------------------------------------------------------------

@pytest.mark.parametrize("stored, change, request_type", [
    (None, {"monitorName": "new", "jobId": "j1"}, "insert"),
    ({"jobId": "j1"}, {"jobId": "j1", "status": "paused"}, "update"),
    ({"jobId": "j1"}, {"jobId": "j2"}, "insert"),
    ({"monitorName": "no job"}, {"jobId": "j1"}, "insert"),
    ({"monitorName": "no job"}, {"status": "x"}, None),
    ({"jobId": "j1"}, {"monitorName": "renamed"}, None),  # keeps its job
])
def test_update_writes_and_tells_the_task_service(monitors, db, tasks, caplog, stored, change,
                                                  request_type):
    if stored is not None:
        db.monitor.insert_one({"_id": "m1", **stored})
    answer = monitors.update_monitor("m1", dict(change))

    expected = {**(stored or {}), **change, "monitorId": "m1"}
    assert answer == expected and list(answer)[-1] == "monitorId"
    assert db.monitor.find_one({"_id": "m1"}) == {"_id": "m1", **(stored or {}), **change}
    if request_type is None:
        assert tasks == []
    else:
        assert tasks == [("update_task", change["jobId"], "m1", link("m1"), request_type)]
    assert f"Updated monitor info of m1 : {change!r}" in caplog.messages


def test_a_failing_task_service_is_reported_and_the_write_stays_done(monitors, db, tasks, caplog):
    db.scheduler.insert_one({"_id": "j1", "task": []})
    tasks.service.fail = "task service down"
    assert monitors.update_collection("m1", {"jobId": "j1"}) == "task service down"
    assert "Error at updating collection: task service down" in caplog.messages
    assert monitors.update_monitor("m1", {"jobId": "j1", "x": 1}) == "task service down"
    assert "error at updating monitor: task service down" in caplog.messages
    # A create that answers an error keeps nothing.
    assert monitors.create_monitor({"monitorName": "n", "jobId": "j1"}) == "task service down"
    assert list(db.monitor.find()) == [{"_id": "m1", "jobId": "j1", "x": 1}]


@pytest.mark.parametrize("job_id, answer", [
    (42, "The job id must be a text, not int."),
    (["j1"], "The job id must be a text, not list."),
    ({"_id": "j1"}, "The job id must be a text, not dict."),
    ("j9", "There is no job 'j9' to run the monitor."),
    ("j" * 5000, "There is no job '" + "j" * 56 + "... to run the monitor."),
])
def test_create_checks_its_job_before_it_writes(monitors, db, tasks, caplog, job_id, answer):
    db.scheduler.insert_one({"_id": "j1", "task": []})
    db.monitor.insert_one({"_id": "m1", "monitorName": "kept", "jobId": "j1"})
    for _ in range(2):  # a retry adds nothing either
        assert monitors.create_monitor({"monitorName": "n", "jobId": job_id}) == answer
    assert "Error at creating monitor: " + answer in caplog.messages
    assert list(db.monitor.find()) == [{"_id": "m1", "monitorName": "kept", "jobId": "j1"}]
    assert tasks == []


@pytest.mark.parametrize("operation, args", [
    ("create_monitor", ({"monitorName": "n", "$where": "1"},)),
    ("update_monitor", ("m1", {"$unset": {"monitorName": ""}})),
    ("update_collection", ("m1", {"$rename": {"monitorName": "x"}})),
])
def test_operator_keys_are_refused(monitors, db, tasks, operation, args):
    db.monitor.insert_one({"_id": "m1", "monitorName": "kept"})
    answer = getattr(monitors, operation)(*args)
    assert isinstance(answer, str) and "must not start with '$'" in answer
    assert list(db.monitor.find()) == [{"_id": "m1", "monitorName": "kept"}]
    assert tasks == []


def test_update_collection_without_the_task_module(monitor_module, job_logger, db, monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "app.modules.utils.task", None)
    answer = monitor_module.Monitor(job_logger).update_collection("m1", {"jobId": "j1"}, "update")
    assert isinstance(answer, str) and "app.modules.utils.task" in answer
    assert db.monitor.find_one({"_id": "m1"}) == {"_id": "m1", "jobId": "j1"}
    assert monitor_module.Monitor(job_logger).update_collection("m2", {"x": 1}) == "Updated monitor info"


# --- reading -----------------------------------------------------------------------------

def test_reading_one_monitor(monitors, db, caplog):
    db.monitor.insert_one({"_id": "m1", "monitorName": "one", "jobId": "j1", "alertId": "a1"})
    assert monitors.get_monitor("m1") == {"monitorName": "one", "jobId": "j1", "alertId": "a1",
                                          "monitorId": "m1"}
    assert monitors.get_monitor("nothing") == {}
    assert [m for m in caplog.messages if m.startswith("Retrieved info of ")] == [
        "Retrieved info of m1 : {'monitorName': 'one', 'jobId': 'j1', 'alertId': 'a1', 'monitorId': 'm1'}"]


def test_an_empty_listing(monitors, caplog):
    assert monitors.get_monitor(None) == []
    assert "Retrieved monitor info : []" in caplog.messages


def test_listing_joins_job_alert_and_model(monitors, db, vault, job_logger, new_scheduler):
    from app.modules.utils.scheduler import JobScheduler

    sched = new_scheduler()
    js = JobScheduler(job_logger, {})
    for job_id in ("live", "doomed"):
        js.job_config[job_id] = js.schedule_job(
            record_run, 1, {"rule": "0 * * * *", "job_id": job_id, "jobName": f"Job {job_id}"}, sched)
    js.resume_job("live")
    db.models.insert_one({"_id": "m1", "modelName": "Churn", "other": "x"})
    db.alert.insert_one({"_id": "a1", "alertName": "Drift alert"})
    base = {"status": "created", "createdBy": "c" * 24, "createdAt": datetime(2026, 1, 2, 3, 4, 5),
            "extra": "not listed"}
    db.monitor.insert_many([
        {"_id": "full", "monitorName": "Full", **base, "modelId": "m1", "jobId": "live", "alertId": "a1"},
        {"_id": "bare", "monitorName": "Bare", **base, "modelId": "gone", "jobId": None, "alertId": None},
        {"_id": "lost", "monitorName": "Lost", **base, "modelId": "m1", "jobId": "no such job",
         "alertId": "no such alert"},
        {"_id": "odd", "monitorName": "Odd", **base, "modelId": "m1", "jobId": 42, "alertId": None},
        {"_id": "cut", "monitorName": "Cut", **base, "modelId": "m1", "jobId": "doomed", "alertId": None},
    ])
    js.remove_job("doomed")  # takes jobId out of the monitor "cut"

    listed = {entry["monitorId"]: entry for entry in monitors.get_monitor(None)}
    shown = {"status": "created", "createdBy": "c" * 24, "createdAt": datetime(2026, 1, 2, 3, 4, 5)}
    # The job's status shows in place of the monitor's own.
    assert listed["full"] == {"monitorName": "Full", **shown, "modelId": "m1", "jobId": "live",
                              "alertId": "a1", "monitorId": "full", "jobName": "Job live",
                              "alertName": "Drift alert", "modelName": "Churn"} | {"status": "active"}
    assert list(listed["full"])[-4:] == ["monitorId", "jobName", "alertName", "modelName"]
    assert listed["bare"] == {"monitorName": "Bare", **shown, "modelId": "gone", "jobId": None,
                              "alertId": None, "monitorId": "bare"}
    assert listed["lost"] == {"monitorName": "Lost", **shown, "modelId": "m1", "jobId": "no such job",
                              "alertId": "no such alert", "monitorId": "lost", "modelName": "Churn"}
    # A job id the scheduler refuses (not a text) leaves only that join out.
    assert "jobName" not in listed["odd"] and listed["odd"]["modelName"] == "Churn"
    assert listed["cut"] == {"monitorName": "Cut", **shown, "modelId": "m1", "alertId": None,
                             "monitorId": "cut", "modelName": "Churn"}


# --- remove ------------------------------------------------------------------------------

@pytest.mark.parametrize("stored", [True, False])
def test_remove_deletes_and_detaches(monitors, db, tasks, caplog, stored):
    if stored:
        db.monitor.insert_one({"_id": "m1", "jobId": "j1"})
    db.monitor.insert_one({"_id": "m2"})
    assert monitors.remove_monitor("m1") == {"monitorId": "m1"}
    assert [doc["_id"] for doc in db.monitor.find()] == ["m2"]
    assert tasks == [("remove_task", "m1")]
    assert "Monitor m1 has been removed." in caplog.messages


def test_remove_with_a_failing_task_service(monitors, db, tasks, caplog):
    db.monitor.insert_one({"_id": "m1"})
    tasks.service.fail = "no link"
    assert monitors.remove_monitor("m1") == "no link"
    assert "error at removing monitor from db: no link" in caplog.messages
    assert db.monitor.count_documents({}) == 0


@pytest.mark.parametrize("operation, args, message", [
    ("remove_monitor", (), "error at removing monitor from db: "),
    ("get_monitor", (), "Error at fetching details "),
    ("update_monitor", ({"status": "x"},), "error at updating monitor: "),
    ("update_collection", ({"status": "x"},), "Error at updating collection: "),
])
def test_ids_must_be_texts(monitors, db, tasks, caplog, operation, args, message):
    db.monitor.insert_many([{"_id": "m1", "status": "created"}, {"_id": "m2", "status": "created"}])
    answer = getattr(monitors, operation)({"$ne": None}, *args)
    assert answer == "The monitor id must be a text, not dict."
    assert message + answer in caplog.messages
    assert list(db.monitor.find()) == [{"_id": "m1", "status": "created"},
                                       {"_id": "m2", "status": "created"}]
    assert tasks == []


def test_a_monitor_follows_its_job_through_the_task_service(monitor_module, job_logger, db,
                                                            new_scheduler):
    from app.modules.utils.scheduler import JobScheduler

    sched = new_scheduler()
    js = JobScheduler(job_logger, {})
    for job_id in ("j1", "j2"):
        js.schedule_job(record_run, 1, {"rule": "0 * * * *", "job_id": job_id, "jobName": job_id}, sched)
    monitors = monitor_module.Monitor(job_logger)

    def links(job_id):
        return db.scheduler.find_one({"_id": job_id})["task"]

    created = monitors.create_monitor({"monitorName": "watch", "modelId": "m1", "jobId": "j1",
                                       "alertId": None})
    assert isinstance(created, dict), created
    monitor_id = only_id(db)
    assert links("j1") == [link(monitor_id)]
    assert monitors.update_monitor(monitor_id, {"jobId": "j2"})["jobId"] == "j2"
    assert (links("j1"), links("j2")) == ([], [link(monitor_id)])
    [listed] = monitors.get_monitor(None)
    assert (listed["jobName"], listed["status"]) == ("j2", "created")
    assert monitors.remove_monitor(monitor_id) == {"monitorId": monitor_id}
    assert links("j2") == []
