"""The data pull from a project's connected source, with its notice to a real HTTP server
on loopback; the stored pipeline's source step reads from a real MariaDB."""
import http.server
import json
import logging
import sys
import threading

import pytest
from sklearn.linear_model import LinearRegression

from app.modules.training.fit_bench import TrainingUtilities
from modules.readwritedata.artifact_io import write_object
from orvalis.query_load import SqlTransformer

from .conftest import FEATURES, LOG, task_frame, task_pipeline
from .test_fit_bench_refit import QUERY, load_table

pytestmark = pytest.mark.filterwarnings("ignore:pandas only supports SQLAlchemy:UserWarning")


class Platform(http.server.ThreadingHTTPServer):
    """The platform's API: answers every POST with `status` and keeps what it received."""

    def __init__(self):
        self.status = 200
        self.received = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(handler):
                body = handler.rfile.read(int(handler.headers["Content-Length"]))
                self.received.append((handler.path, handler.headers["Content-Type"], json.loads(body)))
                handler.send_response(self.status)
                handler.send_header("Content-Length", "0")
                handler.end_headers()

            def log_message(handler, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)


@pytest.fixture
def platform():
    server = Platform()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="module")
def maria(mariadb_server):
    load_table("mysql", mariadb_server, task_frame(n=48, random_state=3))
    return mariadb_server


@pytest.fixture
def project(tmp_path, maria, monkeypatch):
    """A project folder with the pipeline file the reader names, whose source step reads the
    table, and the frame the reader pulls."""
    monkeypatch.setenv("ORVALIS_CIPHER_KEY", "a test pass phrase")
    step = SqlTransformer(LOG, {"task_type": "mysql", "server": maria.host, "port": maria.port,
                                "database": maria.database, "username": maria.user, "password": maria.password,
                                "query": QUERY})
    stored = task_pipeline(task_frame(random_state=1))
    stored.steps.insert(0, ("query_load", step))
    (tmp_path / "tasks").mkdir()
    write_object(stored, str(tmp_path / "tasks" / "pipe.pkl"))
    task_frame(n=30, random_state=4).to_pickle(tmp_path / "pulled.pkl")
    return tmp_path


def record(project, platform, **changes):
    rec = {"connection": {"source": "mysql", "server": "unused", "port": 1, "database": "d", "username": "u",
                          "password": "p", "query": "SELECT 1"},
           "fileEncoding": "utf-8", "UI_ip_address": "127.0.0.1", "UI_port_no": platform.server_address[1],
           "projectId": "project 7/a", "pullDataFile": str(project / "pulled.pkl"),
           "pullPipelineFilename": "tasks/pipe.pkl"}
    rec.update(changes)
    return {k: v for k, v in rec.items() if v is not None}


def pull(project, rec, pipeline=None):
    t = TrainingUtilities(logger=LOG, dependent_var="price", independent_feature_list=FEATURES, test_size=25,
                          algo_type="regression", inverse_log_value=None, n_splits=2)
    pipeline = pipeline or task_pipeline(task_frame(random_state=1))
    out = t.refit_or_transform(pipeline, LinearRegression(), "mysql", True, str(project), None, None, None,
                               "linear regression", sql_connection_config=rec)
    return out, pipeline


@pytest.mark.parametrize("status", [200, 500])
def test_pull_replaces_the_source_step_and_notifies_the_platform(project, platform, caplog, status):
    caplog.set_level(logging.INFO, logger=LOG.name)
    platform.status = status
    rec = record(project, platform)
    out, pipeline = pull(project, rec)
    name, step = pipeline.steps[0]
    assert name == "query_load" and step.query == QUERY and step.server != "unused"
    assert [n for n, _ in pipeline.steps] == ["query_load", "typecast", "training_data_prep"]
    assert rec["connection"]["task_type"] == "mysql" and "source" not in rec["connection"]
    [(path, content_type, body)] = platform.received
    assert path == "/api/v2/projects/project%207%2Fa/data/pull/done"
    assert content_type == "application/json"
    assert body["files"][0]["tasks"][0]["currentPipelineFilename"] == "tasks/pipe.pkl"
    assert f"Pull done API ui response {status}" in [r.getMessage() for r in caplog.records]
    assert isinstance(out, dict) and len(out["df"]) == 48  # the source step's rows, refitted


@pytest.mark.parametrize("changes, expected, replaced", [
    ({"projectId": None}, "'projectId'", True),
    ({"pullPipelineFilename": "../outside.pkl"},
     "The pipeline file named by the data pull is not inside the project folder.", False),
    ({"pullPipelineFilename": "tasks/nothere.pkl"}, "The pipeline file tasks/nothere.pkl could not be read.", False),
    ({"pullPipelineFilename": "tasks/../../pulled.pkl"},
     "The pipeline file named by the data pull is not inside the project folder.", False),
])
def test_pull_failures_are_returned_and_logged(project, platform, caplog, changes, expected, replaced):
    (project.parent / "outside.pkl").write_bytes((project / "tasks" / "pipe.pkl").read_bytes())
    out, pipeline = pull(project, record(project, platform, **changes))
    assert out == expected
    errors = [r for r in caplog.records if r.levelno == logging.ERROR and r.name == LOG.name]
    assert len(errors) == 1 and errors[0].exc_info is not None and expected in errors[0].getMessage()
    assert (pipeline.steps[0][1].server != "unused") == replaced
    assert platform.received == []


def test_a_failure_without_text_gives_its_type_name(project, platform, monkeypatch):
    from app.modules.read_from_sources import read_from_sources

    def reader(self, config):
        raise LookupError()

    monkeypatch.setattr(read_from_sources.ReadFromSources, "read_from_sources", reader)
    out, _ = pull(project, record(project, platform))
    assert out == "LookupError"


def test_an_empty_file_list_is_a_failure(project, platform, monkeypatch):
    from app.modules.read_from_sources import read_from_sources

    monkeypatch.setattr(read_from_sources.ReadFromSources, "read_from_sources",
                        lambda self, config: (task_frame(), {"files": []}))
    out, _ = pull(project, record(project, platform))
    assert out == "list index out of range"


def test_without_the_http_client_the_source_step_standing_first_runs(project, platform, monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger=LOG.name)
    monkeypatch.setitem(sys.modules, "requests", None)
    out, pipeline = pull(project, record(project, platform))
    step = pipeline.steps[0][1]
    assert step.query == QUERY and step.server != "unused"  # the stored pipeline's step ran
    assert len(out["df"]) == 48 and platform.received == []
    assert not [r for r in caplog.records if r.getMessage().startswith("Pull done") or r.levelno >= logging.ERROR]
