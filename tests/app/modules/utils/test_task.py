"""The host stand-in of the task service keeps job links in the job records' `task` lists."""
import logging

import pytest


@pytest.fixture
def task(db):
    db.scheduler.delete_many({})
    db.scheduler.insert_many([{"_id": "job-1", "task": []}, {"_id": "job-2", "task": []}])
    from app.modules.utils.task import Task
    return Task(logging.getLogger("tests.task"))


def links(db):
    return {d["_id"]: [(t["taskId"], t["taskType"]) for t in d["task"]] for d in db.scheduler.find()}


def test_links_follow_their_task(db, task):
    task.update_task("job-1", "mon-1", {"taskId": "mon-1", "taskType": "monitor"})
    task.update_task("job-1", "ret-1", {"taskId": "ret-1", "taskType": "retrain"})
    task.update_task("job-1", "mon-1", {"taskId": "mon-1", "taskType": "monitor"}, request_type="update")
    assert links(db) == {"job-1": [("ret-1", "retrain"), ("mon-1", "monitor")], "job-2": []}
    # a monitor moved to another job; a retraining run replacing the previous run's link
    task.update_task("job-2", "mon-1", {"taskId": "mon-1", "taskType": "monitor"}, request_type="insert")
    task.update_task("job-1", "ret-1", {"taskId": "ret-2", "taskType": "retrain"})
    assert links(db) == {"job-1": [("ret-2", "retrain")], "job-2": [("mon-1", "monitor")]}
    task.update_task(None, "mon-1", {"taskId": "mon-1", "taskType": "monitor"})     # no job any more
    task.remove_task("ret-2")
    task.remove_task(None)
    assert links(db) == {"job-1": [], "job-2": []}


@pytest.mark.parametrize(
    "args, error",
    [
        (("job-9", "m", {"taskId": "m", "taskType": "monitor"}), LookupError),
        (({"$ne": None}, "m", {"taskId": "m", "taskType": "monitor"}), TypeError),
        (("job-1", {"$ne": None}, {"taskId": "m", "taskType": "monitor"}), TypeError),
    ],
)
def test_refused_links(db, task, args, error):
    with pytest.raises(error):
        task.update_task(*args)
    assert links(db) == {"job-1": [], "job-2": []}
