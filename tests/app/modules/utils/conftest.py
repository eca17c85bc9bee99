"""The configuration store's connection for the tests of this package.

db_vault connects once per process, when it is first imported, from the MONGODB_*
settings; `vault` points those settings at the session's test server before that import.
Tests that need other settings or an unreachable server start a fresh interpreter.
"""
import os
import sys

import pytest

PASS_PHRASE = "nineteen characters"


@pytest.fixture(autouse=True)
def cipher_pass_phrase(monkeypatch):
    monkeypatch.setenv("ORVALIS_CIPHER_KEY", PASS_PHRASE)


@pytest.fixture(scope="session")
def vault(mongo_server):
    """The module db_vault, connected to the test server."""
    if "app.modules.utils.db_vault" not in sys.modules:
        os.environ["MONGODB_HOSTNAME"] = mongo_server.host
        os.environ["MONGODB_PORT"] = str(mongo_server.port)
        os.environ.pop("MONGODB_USERNAME", None)
        os.environ.pop("MONGODB_PASSWORD", None)
    import app.modules.utils.db_vault as vault

    assert vault.client.address == (mongo_server.host, mongo_server.port), (
        "db_vault was imported before the test server's settings were set")
    return vault


@pytest.fixture
def db(vault):
    return vault.db



@pytest.fixture
def jobs_db(db):
    """The database with the collections of jobs, monitors and their neighbours emptied."""
    for name in ("scheduler", "monitor", "retrain", "models", "alert"):
        db[name].delete_many({})
    return db


@pytest.fixture
def job_logger(caplog):
    import logging

    caplog.set_level(logging.DEBUG, logger="tests.jobs")
    return logging.getLogger("tests.jobs")


@pytest.fixture
def new_scheduler(jobs_db, job_logger):
    """Makes started schedulers, and stops them afterwards without closing the process's
    database client (the job store closes its client when its scheduler shuts down)."""
    from app.modules.utils.scheduler import JobScheduler

    made = []

    def make():
        sched = JobScheduler(job_logger).initialize_scheduler()
        assert not isinstance(sched, str), sched
        made.append(sched)
        return sched

    yield make
    for sched in made:
        sched.remove_jobstore("mongodb", shutdown=False)
        sched.shutdown(wait=False)
