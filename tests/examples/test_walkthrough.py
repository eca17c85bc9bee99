"""The walkthrough script end to end, as `make demo` runs it: a fresh interpreter whose
configuration store points at the session's MongoDB-wire server."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pymongo
import pytest

REPO = Path(__file__).resolve().parents[2]
SCRIPT = REPO / "examples" / "walkthrough.py"
STAGES = ["tabular task", "retraining job", "drift report", "forecast", "HTML charts"]


def run(workdir, **settings):
    env = dict(os.environ, **settings)
    env.pop("MONGODB_USERNAME", None)
    env.pop("MONGODB_PASSWORD", None)
    return subprocess.run([sys.executable, str(SCRIPT), "--workdir", str(workdir)], env=env,
                          capture_output=True, text=True, timeout=600)


def figures(stdout):
    """The summary's figure lines as a map."""
    summary = stdout.split("\nSummary", 1)[1]
    return dict(re.findall(r"^  (\S[^:]*?)\s{2,}(.+)$", summary, flags=re.M))


@pytest.fixture(scope="module")
def walkthrough(mongo_server, tmp_path_factory):
    workdir = tmp_path_factory.mktemp("walkthrough") / "out"
    out = run(workdir, MONGODB_HOSTNAME=mongo_server.host, MONGODB_PORT=str(mongo_server.port))
    assert out.returncode == 0, out.stdout + out.stderr
    yield workdir, out.stdout
    # The server is the session's: take the walkthrough's records off it again.
    with pymongo.MongoClient(mongo_server.uri) as client:
        db = client["ov-lumora"]
        model_ids = [record["_id"] for record in db.models.find({"modelDir": {"$regex": "^walkthrough-"}})]
        db.models.delete_many({"_id": {"$in": model_ids}})
        db.retrain.delete_many({"modelId": {"$in": model_ids}})
        db.scheduler.delete_many({"_id": {"$in": [f"retrain-{i}" for i in model_ids]}})


def test_every_stage_reports_and_the_summary_carries_the_figures(walkthrough):
    workdir, stdout = walkthrough
    progress = re.findall(r"^\[(\d)/5\] ([^:]+): .* \((\d+\.\d) s\)$", stdout, flags=re.M)
    assert [(int(n), title) for n, title, _ in progress] == list(enumerate(STAGES, start=1))

    shown = figures(stdout)
    scores = re.fullmatch(r"\d+ rows: accuracy (\S+), F1 (\S+), ROC AUC (\S+)", shown["new rows scored"])
    assert scores and all(0.8 < float(v) <= 1 for v in scores.groups())
    # The planted shifts are found, and only they; the model does worse on the shifted rows.
    drifted = re.findall(r"(mean [a-z ]+) \(psi", shown["drifted features"])
    assert sorted(drifted) == ["mean area", "mean radius", "mean texture"]
    baseline, incoming = map(float, re.findall(r"accuracy (\S+)%", shown["concept drift"]))
    assert incoming < baseline
    # The twelve months after the series' last month (2016-05).
    assert re.match(r"12 months 2016-06-01 \.\. 2017-05-01: ", shown["forecast"])
    assert 'restored with status "created"' in shown["retraining job"]


def test_models_job_and_charts_are_written(walkthrough, mongo_server):
    workdir, stdout = walkthrough
    folders = sorted(p.name for p in (workdir / "models").iterdir())
    assert len(folders) == 2  # the trained model and its retrained successor
    for folder in folders:
        assert {"config.json", "model.pkl", "pipeline.pkl", "split_dict.pkl", "trainingFile.pkl"} <= {
            p.name for p in (workdir / "models" / folder).iterdir()}
    with pymongo.MongoClient(mongo_server.uri) as client:
        db = client["ov-lumora"]
        records = {r["modelDir"]: r for r in db.models.find({"modelDir": {"$in": folders}})}
        assert sorted(records) == folders
        trained, retrained = sorted(records.values(), key=lambda r: r.get("parentModelId") is not None)
        assert retrained["parentModelId"] == trained["_id"]
        job = db.scheduler.find_one({"_id": f"retrain-{trained['_id']}"})
        assert job["rule"] == "0 3 * * 1"
        assert [link["taskType"] for link in job["task"]] == ["retrain"]

    page = workdir / "walkthrough.html"
    assert f"charts: {page}" in stdout
    text = page.read_text()
    assert text.count('class="plotly-graph-div"') >= 4  # two concept charts, drifted features, forecast
    # plotly.js is inside the page: no script is fetched from elsewhere.
    assert not re.search(r"<script[^>]+src=", text)
    assert len(text) > 3_000_000
    written = dict(re.findall(r"^    (\S[^:]*)/: (.+)$", stdout, flags=re.M))
    assert {"walkthrough.html", "walkthrough.log"} <= set(written[str(workdir)].split(", "))


def test_a_failing_stage_is_named_and_ends_the_run(tmp_path):
    # A port that is no number: the configuration store cannot connect.
    out = run(tmp_path / "out", MONGODB_HOSTNAME="127.0.0.1", MONGODB_PORT="no-port")
    assert out.returncode == 1
    assert re.search(r"^\[1/5\] tabular task: FAILED after .*could not connect to 127.0.0.1:no-port",
                     out.stderr, flags=re.M)
    assert "Summary" not in out.stdout and "[2/5]" not in out.stdout + out.stderr
