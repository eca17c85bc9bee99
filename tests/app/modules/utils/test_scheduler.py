"""JobScheduler against the MongoDB-wire test server: job records, rules, state changes,
listing and restore."""
import pickle
import re
import threading
import time
from datetime import datetime, timedelta, timezone

import pymongo
import pytest

RUNS = []  # arguments record_run was called with, in order

pytestmark = pytest.mark.usefixtures("jobs_db")  # every test starts without records


def record_run(argument):
    RUNS.append(argument)


CALLABLE_REF = f"{__name__}:record_run"
SECRET_ARG = {"user": "svc", "password": "s3cret-pw"}


@pytest.fixture
def scheduler_module(vault):
    import app.modules.utils.scheduler as scheduler

    return scheduler


@pytest.fixture
def jobs(scheduler_module, job_logger, new_scheduler):
    """A scheduler object, the host's job map and a JobScheduler working on both."""
    sched = new_scheduler()
    job_map = {}
    return sched, job_map, scheduler_module.JobScheduler(job_logger, job_map)


def schedule(js, sched, job_id, rule="* * * * *", argument=SECRET_ARG, **extra):
    data = {"rule": rule, "job_id": job_id, "jobName": f"name of {job_id}", **extra}
    result = js.schedule_job(record_run, argument, data, sched=sched)
    assert isinstance(result, dict), result
    js.job_config[job_id] = result
    return result


def record(db, job_id):
    return db.scheduler.find_one({"_id": job_id})


def state(db, job_id):
    return pickle.loads(record(db, job_id)["job_state"])


def next_minute(now=None):
    now = now or datetime.now(timezone.utc)
    return now.replace(second=0, microsecond=0) + timedelta(minutes=1)


def assert_next_minute(next_run_time, before, after):
    """`next_run_time` (epoch seconds) is the first minute mark after a moment between
    `before` and `after`."""
    assert next_run_time in {next_minute(before).timestamp(), next_minute(after).timestamp()}


def recent(value, since):
    """A stored local time without zone, written after `since` (to the millisecond)."""
    return since.replace(microsecond=since.microsecond // 1000 * 1000) <= value <= datetime.now()


# --- the scheduler and the record of a new job ---------------------------------------

def test_initialize_gives_started_daemon_schedulers_over_one_collection(jobs, new_scheduler):
    sched, _, js = jobs
    other = new_scheduler()
    assert sched is not other and sched.running and other.running
    assert all(t.daemon for t in threading.enumerate() if t.name == "APScheduler")
    schedule(js, sched, "shared")
    assert [job.id for job in other.get_jobs(jobstore="mongodb")] == ["shared"]


def test_initialize_answers_a_failure_with_its_text(scheduler_module, job_logger, monkeypatch, caplog):
    monkeypatch.setattr(scheduler_module, "db", None)
    answer = scheduler_module.JobScheduler(job_logger).initialize_scheduler()
    assert answer == "'NoneType' object has no attribute 'name'"
    assert f"could not initialize scheduler {answer}" in caplog.messages


def test_schedule_job_records_a_paused_job(jobs, db):
    sched, _, js = jobs
    before = datetime.now()
    data = {"rule": "0 9 * * 0", "job_id": "daily", "jobName": "Daily check", "modelId": "m1"}
    result = js.schedule_job(record_run, SECRET_ARG, data, sched=sched)

    assert result is data
    assert result["job"].id == "daily" and result["jobId"] == "daily"
    doc = record(db, "daily")
    assert doc["next_run_time"] is None
    app_fields = {k: v for k, v in doc.items() if k not in ("_id", "next_run_time", "job_state")}
    assert set(app_fields) == {"rule", "job_id", "jobName", "modelId", "jobStatus", "createdBy",
                               "createdAt", "scheduledAt", "pausedAt", "resumedAt", "task"}
    assert (doc["rule"], doc["jobName"], doc["modelId"]) == ("0 9 * * 0", "Daily check", "m1")
    assert doc["jobStatus"] == "created" and doc["task"] == []
    assert re.fullmatch(r"[0-9a-f]{24}", doc["createdBy"])
    assert recent(doc["createdAt"], before) and recent(doc["pausedAt"], before)
    assert doc["scheduledAt"] is None and doc["resumedAt"] is None

    job_state = state(db, "daily")
    assert job_state["func"] == CALLABLE_REF
    assert list(job_state["args"]) == [SECRET_ARG]
    assert (job_state["id"], job_state["name"]) == ("daily", "Daily check")
    assert str(job_state["trigger"]) == "cron[month='*', day='*', day_of_week='0', hour='9', minute='0']"
    assert job_state["coalesce"] is False and job_state["misfire_grace_time"] is None
    assert sched.get_job("daily").next_run_time is None


def test_max_instances_is_one_more_than_the_listed_jobs(jobs, db):
    sched, _, js = jobs
    for n, job_id in enumerate(["a", "b", "c"]):
        schedule(js, sched, job_id)
        assert state(db, job_id)["max_instances"] == n + 1
    # A record without job fields is left out of the listing; the stored documents are counted.
    assert js.update_collection("stray", {"note": "no job fields"}) == "Updated config info"
    assert [job["jobId"] for job in js.get_scheduled_job(None)] == ["a", "b", "c"]
    schedule(js, sched, "d")
    assert state(db, "d")["max_instances"] == 5


def test_scheduling_again_under_a_stored_id_keeps_other_fields(jobs, db):
    sched, _, js = jobs
    schedule(js, sched, "again", note="first")
    js.resume_job("again")
    db.scheduler.update_one({"_id": "again"}, {"$set": {"task": [{"taskId": "t", "taskType": "monitor"}]}})
    schedule(js, sched, "again", rule="5 * * * *")
    doc = record(db, "again")
    assert (doc["jobStatus"], doc["task"], doc["note"], doc["rule"]) == ("created", [], "first", "5 * * * *")
    assert doc["next_run_time"] is None


@pytest.fixture
def kolkata(monkeypatch):
    """The process's local zone is Asia/Kolkata (UTC+05:30, no summer time)."""
    import tzlocal

    monkeypatch.setenv("TZ", "Asia/Kolkata")
    time.tzset()
    tzlocal.reload_localzone()
    yield
    monkeypatch.undo()
    time.tzset()
    tzlocal.reload_localzone()


@pytest.mark.parametrize("rule, weekday", [("0 9 * * 0", 0), ("0 9 * * mon", 0), ("0 9 * * 6", 6),
                                           ("0 9 * * sun", 6)])
def test_rules_are_read_in_the_local_zone_with_monday_as_day_zero(kolkata, jobs, db, rule, weekday):
    from zoneinfo import ZoneInfo

    sched, _, js = jobs
    schedule(js, sched, "weekly", rule=rule)
    js.resume_job("weekly")
    now = datetime.now(ZoneInfo("Asia/Kolkata"))
    expected = (now + timedelta(days=(weekday - now.weekday()) % 7)).replace(
        hour=9, minute=0, second=0, microsecond=0)
    if expected <= now:
        expected += timedelta(days=7)
    assert record(db, "weekly")["next_run_time"] == expected.timestamp()
    [summary] = js.get_scheduled_job(None)
    assert summary["nextRunTime"] == expected.replace(tzinfo=None)


@pytest.mark.parametrize("spoil, message", [
    (lambda call: call["job_data"].update(rule="0 9 * * 0 1"), "Wrong number of fields; got 6, expected 5"),
    (lambda call: call["job_data"].update(rule="61 * * * *"), None),
    (lambda call: call["job_data"].pop("rule"), "'rule'"),
    (lambda call: call["job_data"].pop("jobName"), "'jobName'"),
    (lambda call: call["job_data"].update(job_id={"$ne": None}), "The job id must be a text, not dict."),
    (lambda call: call.update(function=lambda argument: None), None),
    (lambda call: call.update(function_args=threading.Lock()), "cannot pickle '_thread.lock' object"),
    (lambda call: call.update(sched=None), "'NoneType' object has no attribute 'add_job'"),
], ids=["six fields", "bad minute", "no rule", "no name", "id not text", "unnamed callable",
        "argument not storable", "no scheduler"])
def test_failed_scheduling_adds_nothing(jobs, db, caplog, spoil, message):
    sched, _, js = jobs
    call = {"function": record_run, "function_args": 1, "sched": sched,
            "job_data": {"rule": "* * * * *", "job_id": "bad", "jobName": "Bad"}}
    spoil(call)
    before = dict(call["job_data"])
    answer = js.schedule_job(**call)
    assert isinstance(answer, str)
    if message:
        assert answer == message
    assert f"Error at scheduling job: {answer}" in caplog.messages
    assert call["job_data"] == before
    assert db.scheduler.count_documents({}) == 0 and sched.get_jobs() == []


def test_a_job_whose_record_cannot_be_written_is_withdrawn(jobs, db, caplog):
    sched, _, js = jobs
    data = {"rule": "* * * * *", "job_id": "half", "jobName": "Half", "owner": object()}
    answer = js.schedule_job(record_run, 1, data, sched=sched)
    assert isinstance(answer, str) and "cannot encode object" in answer
    assert f"Cannot start the job {answer}" in caplog.messages
    assert record(db, "half") is None and sched.get_job("half") is None


# --- state changes ---------------------------------------------------------------------

def test_pause_and_resume(jobs, db):
    sched, _, js = jobs
    schedule(js, sched, "pr")

    before = datetime.now(timezone.utc)
    handle = js.resume_job("pr")
    assert handle == {"job": js.job_config["pr"]["job"], "jobId": "pr", "jobStatus": "active"}
    doc = record(db, "pr")
    assert_next_minute(doc["next_run_time"], before, datetime.now(timezone.utc))
    assert doc["jobStatus"] == "active" and recent(doc["resumedAt"], before.replace(tzinfo=None))
    assert doc["scheduledAt"] is None

    handle = js.pause_job("pr")
    assert handle["jobStatus"] == "inactive" and handle["jobId"] == "pr"
    doc = record(db, "pr")
    assert doc["next_run_time"] is None and doc["jobStatus"] == "inactive"
    assert doc["pausedAt"] >= doc["resumedAt"]
    assert sched.get_job("pr").next_run_time is None

    assert js.resume_job("pr", scheduled=True)["jobStatus"] == "active"
    doc = record(db, "pr")
    assert doc["scheduledAt"] is not None and doc["scheduledAt"] >= doc["pausedAt"]
    # Pausing a new job makes it inactive too; nothing tests the status before.
    schedule(js, sched, "fresh")
    assert js.pause_job("fresh")["jobStatus"] == "inactive"


@pytest.mark.parametrize("operation, message", [
    ("pause_job", "error at pausing job "),
    ("resume_job", "error at resuming job: "),
    ("remove_job", "error at removing job from db: "),
])
@pytest.mark.parametrize("job_id, job_map", [("unknown", {}), ("known", None), ({"$ne": None}, {}),
                                             ("x" * 5000, {}), ("x" * 5000, None)])
def test_state_changes_need_a_mapped_job(jobs, db, caplog, scheduler_module, job_logger,
                                         operation, message, job_id, job_map):
    sched, _, js = jobs
    schedule(js, sched, "known")
    caller = js if job_map is not None else scheduler_module.JobScheduler(job_logger)
    answer = getattr(caller, operation)(job_id)
    assert isinstance(answer, str)
    assert message + answer in caplog.messages
    assert record(db, "known")["jobStatus"] == "created"
    if isinstance(job_id, str):
        # A pasted id is quoted cut short, so that the explanation after it survives.
        shown = repr(job_id) if len(job_id) < 50 else "'" + "x" * 56 + "..."
        assert answer == (f"There is no job {shown} in the job map: schedule it first, or restore the stored jobs "
                          "after a restart." if job_map is not None else
                          f"There is no job {shown} here: this scheduler was built without the job map of the "
                          "scheduled jobs.")


def test_a_status_write_the_database_does_not_confirm_is_a_failure(jobs, db, mongo_server,
                                                                  scheduler_module, monkeypatch, caplog):
    from pymongo import MongoClient

    sched, _, js = jobs
    schedule(js, sched, "unconfirmed")
    # Writes through a client of its own that asks for no acknowledgement (the test server
    # answers such writes anyway, so the connection is not shared with anything else).
    with MongoClient(mongo_server.uri, w=0) as unconfirming:
        monkeypatch.setattr(scheduler_module, "db", unconfirming[db.name])
        answer = js.pause_job("unconfirmed")
        assert answer == "The database did not acknowledge the write."
        assert f"error at pausing job {answer}" in caplog.messages
        assert js.update_collection("unconfirmed", {"x": 1}) == answer
    # The server still carries those writes out, later: let them land within this test.
    deadline = time.monotonic() + 10
    while db.scheduler.count_documents({"_id": "unconfirmed", "x": 1}) == 0:
        assert time.monotonic() < deadline
        time.sleep(0.05)


def test_remove_job_detaches_every_monitor_and_retraining(jobs, db, caplog):
    sched, _, js = jobs
    schedule(js, sched, "gone")
    schedule(js, sched, "kept")
    db.monitor.insert_many([{"_id": "m1", "jobId": "gone", "monitorName": "one"},
                            {"_id": "m2", "jobId": "gone", "monitorName": "two"},
                            {"_id": "m3", "jobId": "kept"}])
    db.retrain.insert_many([{"_id": "r1", "jobId": "gone", "modelId": "x"},
                            {"_id": "r2", "jobId": "gone"}])

    handle = js.remove_job("gone")
    assert handle == {"job": js.job_config["gone"]["job"], "jobId": "gone", "jobStatus": "removed"}
    assert record(db, "gone") is None and sched.get_job("gone") is None
    links = {d["_id"]: d.get("jobId") for d in [*db.monitor.find(), *db.retrain.find()]}
    assert links == {"m1": None, "m2": None, "m3": "kept", "r1": None, "r2": None}
    assert db.monitor.count_documents({"monitorName": {"$in": ["one", "two"]}}) == 2
    assert db.retrain.find_one({"_id": "r1"})["modelId"] == "x"            # only the link goes
    assert "Job gone has been removed." in caplog.messages
    assert [j["jobId"] for j in js.get_scheduled_job(None)] == ["kept"]

    answer = js.remove_job("gone")
    assert answer == "'No job by the id of gone was found'"


@pytest.mark.parametrize("operation, message", [
    ("resume_job", "error at resuming job: "),
    ("pause_job", "error at pausing job "),
])
def test_a_state_change_of_a_job_removed_meanwhile_writes_nothing(jobs, db, caplog, scheduler_module, job_logger,
                                                                  operation, message):
    sched, _, js = jobs
    schedule(js, sched, "gone")
    schedule(js, sched, "kept")
    # Another caller removes the job; this caller's map still holds it.
    assert scheduler_module.JobScheduler(job_logger, dict(js.job_config)).remove_job("gone")["jobStatus"] == "removed"

    answer = getattr(js, operation)("gone")
    assert answer == "There is no job 'gone' any more: it was removed."
    assert message + answer in caplog.messages
    assert record(db, "gone") is None and sched.get_job("gone") is None
    assert [j["jobId"] for j in js.get_scheduled_job(None)] == ["kept"]


# --- new rules ------------------------------------------------------------------------

@pytest.mark.parametrize("start, new_status, status, running", [
    ("created", None, "created", False),
    ("inactive", None, "inactive", False),
    ("active", None, "active", True),
    ("inactive", "active", "active", True),
    ("active", "inactive", "inactive", False),
])
def test_update_job_gives_a_new_rule_and_keeps_paused_jobs_paused(jobs, db, start, new_status,
                                                                  status, running):
    sched, _, js = jobs
    schedule(js, sched, "u", rule="0 9 * * 0")
    if start == "active":
        js.resume_job("u")
    elif start == "inactive":
        js.pause_job("u")
    new_data = {"rule": "* * * * *", "jobName": "renamed", "extra": 7}
    if new_status:
        new_data["jobStatus"] = new_status

    before = datetime.now(timezone.utc)
    handle = js.update_job("u", new_data)
    assert handle == {"job": js.job_config["u"]["job"], "jobId": "u", "jobStatus": status}
    doc = record(db, "u")
    assert (doc["jobStatus"], doc["jobName"], doc["rule"], doc["extra"]) == (status, "renamed", "* * * * *", 7)
    if running:
        assert_next_minute(doc["next_run_time"], before, datetime.now(timezone.utc))
    else:
        assert doc["next_run_time"] is None
    job_state = state(db, "u")
    assert "minute='*'" in str(job_state["trigger"])
    assert job_state["name"] == "name of u"  # the scheduler keeps the name it was added with


@pytest.mark.parametrize("job_id, new_data, mapped", [
    ("u", {"rule": "bad rule", "jobName": "x"}, True),
    ("u", {"rule": "* * * * *"}, True),
    ("nope", {"rule": "* * * * *", "jobName": "x"}, True),
    ("u", {"rule": "* * * * *", "jobName": "x"}, False),
])
def test_failed_update_changes_nothing(jobs, db, caplog, scheduler_module, job_logger, job_id,
                                       new_data, mapped):
    sched, _, js = jobs
    schedule(js, sched, "u", rule="0 9 * * 0")
    before = record(db, "u")
    caller = js if mapped else scheduler_module.JobScheduler(job_logger)
    answer = caller.update_job(job_id, new_data)
    assert isinstance(answer, str)
    assert f"error at updating job: {answer}" in caplog.messages
    assert record(db, "u") == before


# --- listing and the single view -------------------------------------------------------

def test_listing_and_single_view(jobs, db, caplog):
    sched, _, js = jobs
    assert js.get_scheduled_job(None) == []
    assert not [m for m in caplog.messages if m.startswith("Retrieved scheduled jobs")]

    schedule(js, sched, "paused", note="n")
    schedule(js, sched, "running")
    before = datetime.now(timezone.utc)
    js.resume_job("running")
    after = datetime.now(timezone.utc)

    listed = {entry["jobId"]: entry for entry in js.get_scheduled_job(None)}
    assert list(listed) == ["paused", "running"]
    paused, running = listed["paused"], listed["running"]
    assert list(paused) == ["jobId", "jobName", "jobStatus", "task", "createdAt", "nextRunTime"]
    assert (paused["jobStatus"], paused["nextRunTime"], paused["task"]) == ("created", None, [])
    assert running["jobStatus"] == "active"
    local = running["nextRunTime"].astimezone(timezone.utc)
    assert local.timestamp() in {next_minute(before).timestamp(), next_minute(after).timestamp()}
    assert running["nextRunTime"].tzinfo is None

    detail = js.get_scheduled_job("paused")
    stored = record(db, "paused")
    assert detail == {"jobId": "paused", **{k: v for k, v in stored.items()
                                            if k not in ("_id", "next_run_time", "job_state")}}
    assert js.get_scheduled_job("nothing") == {}
    ours = "\n".join(r.getMessage() for r in caplog.records if r.name == "tests.jobs")
    assert "Retrieved info of paused : " in ours
    assert "job_state" not in ours and SECRET_ARG["password"] not in ours


def test_update_collection_creates_a_record_that_the_listing_leaves_out(jobs, db, caplog):
    _, _, js = jobs
    assert js.update_collection("loose", {"jobName": "only a name"}) == "Updated config info"
    assert record(db, "loose") == {"_id": "loose", "jobName": "only a name"}
    assert js.update_collection("loose", {"jobStatus": "active"}) == "Updated config info"
    assert js.get_scheduled_job(None) == []
    assert ("Job 'loose' is left out of the listing: its document has no task, createdAt, "
            "next_run_time.") in caplog.messages
    assert js.get_scheduled_job("loose") == {"jobName": "only a name", "jobStatus": "active",
                                             "jobId": "loose"}
    answer = js.update_collection({"$ne": None}, {"x": 1})
    assert answer == "The job id must be a text, not dict."
    assert f"Error at updating collection: {answer}" in caplog.messages


# --- restore after a restart ------------------------------------------------------------

def stop_processing(sched):
    """The scheduler of a process that has ended: it no longer runs anything."""
    sched.pause()


def app_fields(doc):
    return {k: v for k, v in doc.items() if k not in ("next_run_time", "job_state")}


def test_restore_re_adds_every_stored_job_and_keeps_paused_ones_paused(jobs, db, new_scheduler,
                                                                     scheduler_module, job_logger,
                                                                     caplog):
    old_sched, _, old = jobs
    for job_id in ("new", "paused", "running"):
        schedule(old, old_sched, job_id)
    old.pause_job("paused")
    old.resume_job("running")
    stop_processing(old_sched)
    # A record that cannot become a job again: it is logged and passed over.
    db.scheduler.insert_one({"_id": "broken", "job_state": b"not a pickle", "jobStatus": "active",
                             "next_run_time": None})
    before = {doc["_id"]: app_fields(doc) for doc in db.scheduler.find()}

    sched = new_scheduler()
    callers_map = {"other": {"jobId": "other"}, "running": "stale handle"}
    js = scheduler_module.JobScheduler(job_logger, callers_map)
    moment = datetime.now(timezone.utc)
    restored = js.restore_scheduled_job(scheduler=sched)

    assert callers_map == {"other": {"jobId": "other"}, "running": "stale handle"}
    assert sorted(restored) == ["new", "other", "paused", "running"]
    assert {k: h["jobStatus"] for k, h in restored.items() if k != "other"} == {
        "new": "created", "paused": "inactive", "running": "active"}
    assert all(restored[k]["job"].id == k for k in ("new", "paused", "running"))
    assert all(sched.get_job(k).id == k for k in ("new", "paused", "running"))
    assert record(db, "new")["next_run_time"] is None
    assert record(db, "paused")["next_run_time"] is None
    assert_next_minute(record(db, "running")["next_run_time"], moment, datetime.now(timezone.utc))
    assert {doc["_id"]: app_fields(doc) for doc in db.scheduler.find()} == before
    assert state(db, "running")["func"] == CALLABLE_REF
    assert list(state(db, "running")["args"]) == [SECRET_ARG]

    assert any(m.startswith("Could not restore job broken: ") for m in caplog.messages)
    [listed] = [m for m in caplog.messages if m.startswith("Retrieved scheduled jobs from db: ")]
    assert sorted(eval(listed.split(": ", 1)[1])) == ["new", "other", "paused", "running"]
    assert SECRET_ARG["password"] not in caplog.text

    # The restored handles drive the jobs of the new scheduler.
    js.job_config = restored
    assert js.resume_job("paused")["jobStatus"] == "active"
    assert record(db, "paused")["next_run_time"] is not None


def bare_job(sched, job_id):
    """What a scheduling cut off before its fields were written leaves: the job store's
    document alone."""
    sched.add_job(record_run, "cron", args=[1], id=job_id, name=job_id, jobstore="mongodb",
                  next_run_time=None)


@pytest.mark.parametrize("incomplete, fields, kept_by_restore", [
    ("bare", {"_id", "next_run_time", "job_state"}, False),
    ("fields only", {"_id", "jobName", "jobStatus"}, True),  # no job state: nothing to restore
])
def test_an_incomplete_job_document_is_left_out_and_a_bare_one_removed(jobs, db, new_scheduler, scheduler_module,
                                                                     job_logger, caplog, incomplete, fields,
                                                                     kept_by_restore):
    old_sched, _, old = jobs
    schedule(old, old_sched, "whole")
    if incomplete == "bare":
        bare_job(old_sched, "half")
    else:
        old.update_collection("half", {"jobName": "half", "jobStatus": "active"})
    stop_processing(old_sched)
    assert set(record(db, "half")) == fields

    listed = old.get_scheduled_job(None)
    assert [job["jobId"] for job in listed] == ["whole"]
    assert any(m.startswith("Job 'half' is left out of the listing: its document has no ") for m in caplog.messages)

    js = scheduler_module.JobScheduler(job_logger, {})
    restored = js.restore_scheduled_job(scheduler=new_scheduler())
    assert sorted(restored) == ["whole"]
    assert (record(db, "half") is not None) == kept_by_restore
    removed = "Removed job 'half': its scheduling did not complete, its document holds no job fields."
    assert (removed in caplog.messages) != kept_by_restore
    assert record(db, "whole")["jobStatus"] == "created"


def test_a_resume_whose_status_is_not_written_leaves_the_job_paused(jobs, db, scheduler_module, monkeypatch,
                                                                    caplog):
    sched, _, js = jobs
    schedule(js, sched, "held")

    class StatusLost:
        """The job records, the connection lost when a status is written."""

        def __getattr__(self, name):
            return getattr(db.scheduler, name)

        def update_one(self, *args, **kw):
            raise pymongo.errors.AutoReconnect("connection lost")

    class Database:
        scheduler = StatusLost()

    monkeypatch.setattr(scheduler_module, "db", Database())
    answer = js.resume_job("held")
    assert answer == "connection lost"
    assert f"error at resuming job: {answer}" in caplog.messages
    doc = record(db, "held")
    assert doc["jobStatus"] == "created" and doc["next_run_time"] is None
    assert sched.get_job("held").next_run_time is None


def test_restore_with_nothing_stored(scheduler_module, job_logger, new_scheduler, caplog):
    sched = new_scheduler()
    assert scheduler_module.JobScheduler(job_logger, {}).restore_scheduled_job(sched) == {}
    assert "No Jobs are scheduled !" in caplog.messages
    kept = {"a": {"jobId": "a"}}
    assert scheduler_module.JobScheduler(job_logger, kept).restore_scheduled_job(sched) == kept
    assert "Retrieved scheduled jobs from db: ['a']" in caplog.messages
    with pytest.raises(AttributeError):
        scheduler_module.JobScheduler(job_logger).restore_scheduled_job(sched)


def test_restore_without_a_scheduler_fails_with_stored_jobs(jobs, scheduler_module, job_logger, caplog):
    sched, _, js = jobs
    schedule(js, sched, "j")
    answer = scheduler_module.JobScheduler(job_logger, {}).restore_scheduled_job()
    assert answer == "no scheduler to add the stored jobs to"
    assert f"Error at fetching scheduled jobs {answer}" in caplog.messages


def test_set_scheduled_job_lets_add_failures_through(jobs, db):
    sched, _, js = jobs
    schedule(js, sched, "s")
    job_state = state(db, "s")
    with pytest.raises(KeyError):
        js.set_scheduled_job({k: v for k, v in job_state.items() if k != "func"}, "active", sched)
    job_state["func"] = "tests.nowhere:missing"
    with pytest.raises(LookupError):
        js.set_scheduled_job(job_state, "active", sched)


# --- a job that really runs -----------------------------------------------------------

def test_an_active_job_runs_every_time_it_missed_while_the_process_was_down(jobs, db, new_scheduler):
    old_sched, _, js = jobs
    schedule(js, old_sched, "late", argument={"run": "late"})
    js.resume_job("late")
    stop_processing(old_sched)
    # The process was down for the last two and a half minutes of an every-minute rule.
    down_since = datetime.now(timezone.utc) - timedelta(seconds=150)
    old_sched.modify_job("late", jobstore="mongodb", next_run_time=down_since)
    RUNS.clear()

    sched = new_scheduler()  # a new process's scheduler: due jobs run when it starts
    deadline = time.monotonic() + 20
    while len(RUNS) < 3 and time.monotonic() < deadline:
        time.sleep(0.05)
    # Each missed time runs once, however late: neither dropped nor merged into one run.
    assert len(RUNS) >= 3 and all(run == {"run": "late"} for run in RUNS)
    deadline = time.monotonic() + 5
    while record(db, "late")["next_run_time"] <= time.time() and time.monotonic() < deadline:
        time.sleep(0.05)
    next_run = record(db, "late")["next_run_time"]
    assert next_run % 60 == 0 and 0 < next_run - time.time() <= 60
    assert sched.get_job("late") is not None
