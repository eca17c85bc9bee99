"""STAND-IN for the platform's task service (not part of the product).

The platform links each scheduled job to the monitors and retrainings it runs: the job's
record (collection `scheduler`) holds them as {"taskId": ..., "taskType": ...} entries in
its `task` list. Our modules only call `update_task` and `remove_task`; this stand-in keeps
the links in that list so those calls can be exercised.

Here a task serves one job at a time: linking a task first takes its links (and those of
the task id it replaces) out of every job. A link to a job that does not exist fails with
LookupError; `remove_task(None)` does nothing.
"""
from .db_vault import db


def _require_text(value, what):
    if not isinstance(value, str):
        raise TypeError(f"The {what} must be a text, not {type(value).__name__}.")


class Task:
    def __init__(self, logger):
        self.logger = logger

    def update_task(self, job_id, task_id, task, request_type="insert"):
        """Links `task` to the job `job_id` in place of the links of `task_id` and of the
        task's own id. `request_type` is "insert" (a new link, or one moved from another
        job) or "update" (the task keeps its job)."""
        if request_type not in ("insert", "update"):
            raise ValueError(f"Unknown request type {request_type!r}.")
        _require_text(task_id, "task id")
        _require_text(task["taskId"], "task id")
        if job_id is not None:
            _require_text(job_id, "job id")
            if db.scheduler.count_documents({"_id": job_id}, limit=1) == 0:
                raise LookupError(f"There is no scheduled job {job_id!r}.")
        self._unlink({task_id, task["taskId"]})
        if job_id is not None:
            links = db.scheduler.find_one({"_id": job_id}, {"task": 1}).get("task") or []
            self._write(job_id, links + [dict(task)])
            self.logger.info(f"Task {task['taskId']} linked to job {job_id} ({request_type}).")

    def remove_task(self, task_id):
        """Takes the links of `task_id` out of every job."""
        if task_id is None:
            return
        _require_text(task_id, "task id")
        self._unlink({task_id})

    def _unlink(self, task_ids):
        for job in db.scheduler.find({"task.taskId": {"$in": sorted(task_ids)}}, {"task": 1}):
            kept = [link for link in job["task"] if link.get("taskId") not in task_ids]
            self._write(job["_id"], kept)
            self.logger.info(f"Task links {sorted(task_ids)} removed from job {job['_id']}.")

    @staticmethod
    def _write(job_id, links):
        result = db.scheduler.update_one({"_id": job_id}, {"$set": {"task": links}})
        if not result.acknowledged or result.matched_count != 1:
            raise RuntimeError(f"The task links of job {job_id!r} were not written.")
