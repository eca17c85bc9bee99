"""Stored objects written by an earlier build keep loading.

Every file under tests/data/golden was written once by make_golden.py beside it, together
with what it gave when it was written (transformed frames, predictions). Each one is read
here with the object store's `read_object` in a fresh interpreter, as a later run of the
platform would read it, and must give exactly the stored outputs. A renamed or moved class,
a renamed attribute, a changed stored form or a changed result shows up as a failure naming
the file and the output.

The reading side runs in a child process (`replay`, below); the module imports nothing of
the project at its top, so the child loads our modules only through the unpickling.
"""
from __future__ import annotations

import json
import os
import pickle
import pickletools
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

ROOT = Path(__file__).resolve().parents[1]
GOLDEN = Path(__file__).resolve().parent / "data" / "golden"

# The SQL source step of the task pipeline was sealed under this pass phrase; its clear
# password is SQL_PASSWORD. Both are test values, used nowhere else.
PASS_PHRASE = "orvalis golden files test pass phrase"
SQL_PASSWORD = "golden-Sql-pw-7319"
SQL_TABLE = "golden_sales"

# The core library classes of the legacy-named pipeline are stored under these module
# paths (protocol 3, as the platform's Python 3.7 wrote them); the remapping unpickler
# finds them at their current place.
LEGACY_MODULES = {
    "ov_core.tabular_data.transformers.build_schema": "build_schema",
    "ov_core.tabular_data.transformers.merge_transformation": "ov_core.transformers.merge_transformation",
    "ov_core.tabular_data.transformers.type_transformer": "ov_core.transformers.type_transformer",
    "ov_core.information_extraction.transformers.rule_based_matcher": "ov_core.text.rule_based_matcher",
    "ov_core.information_extraction.transformers.sentiment_analyzer": "ov_core.text.sentiment_analyzer",
    "ov_core.information_extraction.transformers.text_cleaning": "ov_core.text.text_cleaning",
    "ov_core.information_extraction.transformers.text_summarization": "ov_core.text.text_summarization",
    "ov_core.information_extraction.transformers.text_tagger": "ov_core.text.text_tagger",
    "ov_core.information_extraction.transformers.word_embedder": "ov_core.text.word_embedder",
    "ov_core.flow_aids.transformers.formulate_prediction": "ov_core.pipelines.formulate_prediction",
}

# golden file -> the outputs stored beside it, each as <stem>.<output>.pkl (.json for the
# plain records, the split indexes and the training frame).
CASES = {
    "task_pipeline.pkl": ["transformed", "sql_read", "sql_connection"],
    "timeseries_pipeline.pkl": ["transformed"],
    "notebook_pipeline.pkl": ["transformed"],
    "legacy_names_pipeline.pkl": ["transformed", "predictions", "probabilities"],
    "random_forest_model.sav": ["predictions", "probabilities"],
    "xgboost_model.sav": ["predictions", "probabilities"],
    "ann_classification_model.h5": ["network_outputs", "wrapper_settings", "wrapper_probabilities"],
    "artificial_neural_network_regression_model.pkl": ["predictions"],
    "split_dict.pkl": ["indexes"],
    "training_frame.pkl": ["frame"],
}


# ---------------------------------------------------------------------------------------
# Pieces that the writing script shares


def nltk_corpus(folder: Path) -> Path:
    """A small stop-word corpus in NLTK's layout. The text-vector step insists on finding
    one when it loads (and would try to download it otherwise)."""
    words = folder / "corpora" / "stopwords"
    words.mkdir(parents=True, exist_ok=True)
    (words / "english").write_text("the\na\nand\n", encoding="utf8")
    (words / "portuguese").write_text("de\no\na\nque\n", encoding="utf8")
    return folder


class SqlDriver:
    """Stands in for the SQL source step's client library: `connect` records the keyword
    arguments it receives and answers with an SQLite connection holding `rows` as the table
    SQL_TABLE, so that the step runs its stored query and checks its stored schema."""

    def __init__(self, rows: pd.DataFrame):
        self.rows = rows
        self.calls: list[dict] = []

    def connect(self, **kwargs):
        import sqlite3

        self.calls.append(kwargs)
        connection = sqlite3.connect(":memory:")
        self.rows.to_sql(SQL_TABLE, connection, index=False)
        return connection


def plain_frame(frame: pd.DataFrame) -> dict:
    """A frame as plain data for a JSON file: dtypes, row labels and values, with dates as
    ISO texts and missing values as None. Floats keep every digit (json writes repr)."""

    def plain(value):
        if value is None or (isinstance(value, float) and np.isnan(value)) or value is pd.NaT:
            return None
        if isinstance(value, pd.Timestamp):
            return value.isoformat()
        if isinstance(value, np.generic):
            return value.item()
        return value

    return {
        "index": [plain(v) for v in frame.index.tolist()],
        "columns": [str(c) for c in frame.columns],
        "dtypes": [str(t) for t in frame.dtypes],
        "values": [[plain(v) for v in frame[c].tolist()] for c in frame.columns],
    }


def wrapper_settings(wrapper) -> dict:
    """What a Keras scikit-learn wrapper was built with: its network builder and settings."""
    return {"build_fn": wrapper.build_fn.__name__, **wrapper.sk_params}


def expected_path(golden: str, output: str) -> Path:
    stem = golden.rsplit(".", 1)[0]
    suffix = ".json" if golden in ("split_dict.pkl", "training_frame.pkl") else ".pkl"
    return GOLDEN / f"{stem}.{output}{suffix}"


# ---------------------------------------------------------------------------------------
# The reading side, run in a fresh interpreter


# Floats are compared within a few rounding steps: numpy's and the network library's vector
# code paths differ between CPUs (AVX-512 against AVX2) in the last bits of a logarithm or a
# matrix product, so a file written on one machine reads back a bit or two apart on another.
# Everything else (dtypes, labels, shapes, texts, integers) stays exact.
FLOAT64_STEPS = 1e-12
FLOAT32_STEPS = 1e-4


def _compare(golden: str, output: str, got) -> None:
    path = expected_path(golden, output)
    if path.suffix == ".json":
        expected = json.loads(path.read_text())
    else:
        with open(path, "rb") as f:
            expected = pickle.load(f)
    where = f"golden file {golden}: output '{output}' differs from {path.name}"
    try:
        if isinstance(expected, pd.DataFrame):
            pd.testing.assert_frame_equal(got, expected, check_exact=False, rtol=FLOAT64_STEPS, atol=FLOAT64_STEPS)
        elif isinstance(expected, pd.Series):
            pd.testing.assert_series_equal(got, expected, check_exact=False, rtol=FLOAT64_STEPS, atol=FLOAT64_STEPS)
        elif isinstance(expected, np.ndarray):
            assert isinstance(got, np.ndarray), f"expected an array, got {type(got).__name__}"
            assert (got.dtype, got.shape) == (expected.dtype, expected.shape), \
                f"dtype and shape {got.dtype} {got.shape} != {expected.dtype} {expected.shape}"
            if np.issubdtype(expected.dtype, np.floating) and expected.size:
                steps = FLOAT32_STEPS if expected.dtype.itemsize <= 4 else FLOAT64_STEPS
                scale = float(np.nanmax(np.abs(expected))) if np.isfinite(expected).any() else 0.0
                np.testing.assert_allclose(got, expected, rtol=steps, atol=steps * scale)
            else:
                np.testing.assert_array_equal(got, expected)
        else:
            assert got == expected, f"{got!r} != {expected!r}"
    except AssertionError as error:
        raise AssertionError(f"{where}:\n{error}") from None


def _read(golden: str, mode: str = "tf"):
    from modules.readwritedata.artifact_io import read_object

    obj = read_object(str(GOLDEN / golden), mode)
    if obj is None or isinstance(obj, str):
        raise AssertionError(f"golden file {golden}: read_object gave {obj!r} instead of the stored object")
    return obj


def _input(name: str):
    return pd.read_pickle(GOLDEN / name)


def _replay_task_pipeline(golden, workdir):
    from orvalis import query_load

    pipeline = _read(golden)
    step = pipeline.named_steps["query_load"]
    # The step connects through its client library with the stored details; the sealed
    # password must unseal under the pass phrase it was sealed with.
    driver = SqlDriver(_input("task_pipeline.sql_source.pkl"))
    query_load.psycopg2 = driver
    outputs = {"sql_read": step.transform()}
    call = driver.calls[0]
    outputs["sql_connection"] = {k: call[k] for k in sorted(call)}
    # Prediction's route: the rows come from the caller, the source step is taken out.
    rest = pipeline[1:]
    outputs["transformed"] = rest.transform(_input("training_frame.pkl").drop(columns="label"))
    return outputs


def _replay_timeseries_pipeline(golden, workdir):
    return {"transformed": _read(golden).transform(_input("timeseries_pipeline.input.pkl"))}


def _replay_notebook_pipeline(golden, workdir):
    from ov_core.flow_aids import PipelineHelpers

    pipeline = _read(golden)
    shutil.copy(GOLDEN / "golden_notebook.ipynb", workdir)
    helper = PipelineHelpers(None)
    helper.pipeline = pipeline
    pipeline = helper.update_notebook_paths(notebook_dir=str(workdir))
    return {"transformed": pipeline.transform(_input("notebook_pipeline.input.pkl"))}


def _replay_legacy_names_pipeline(golden, workdir):
    pipeline = _read(golden)
    frame = _input("legacy_names_pipeline.input.pkl")
    return {
        "transformed": pipeline[:-2].transform(frame.copy()),
        "predictions": pipeline.predict(frame.copy()),
        "probabilities": pipeline.predict_proba(frame.copy()),
    }


def _replay_classifier(golden, workdir):
    model = _read(golden)
    X = _input("model_input.pkl")
    return {"predictions": model.predict(X), "probabilities": model.predict_proba(X)}


def _replay_network(golden, workdir):
    X = _input("model_input.pkl").to_numpy()
    network = _read(golden, "tf")
    wrapper = _read(golden, "keras")
    return {"network_outputs": network.predict(X, verbose=0), "wrapper_settings": wrapper_settings(wrapper),
            "wrapper_probabilities": wrapper.predict_proba(X, verbose=0)}


def _replay_pickled_network(golden, workdir):
    wrapper = _read(golden)
    return {"predictions": wrapper.predict(_input("model_input.pkl").to_numpy(), verbose=0)}


def _replay_split_dict(golden, workdir):
    return {"indexes": _read(golden)}


def _replay_training_frame(golden, workdir):
    return {"frame": plain_frame(_read(golden))}


_REPLAY = {
    "task_pipeline.pkl": _replay_task_pipeline,
    "timeseries_pipeline.pkl": _replay_timeseries_pipeline,
    "notebook_pipeline.pkl": _replay_notebook_pipeline,
    "legacy_names_pipeline.pkl": _replay_legacy_names_pipeline,
    "random_forest_model.sav": _replay_classifier,
    "xgboost_model.sav": _replay_classifier,
    "ann_classification_model.h5": _replay_network,
    "artificial_neural_network_regression_model.pkl": _replay_pickled_network,
    "split_dict.pkl": _replay_split_dict,
    "training_frame.pkl": _replay_training_frame,
}


def replay(golden: str) -> None:
    """Reads one golden file, computes its outputs and compares each with the stored one;
    prints the names of the outputs compared as the last line."""
    with tempfile.TemporaryDirectory() as workdir:
        outputs = _REPLAY[golden](golden, Path(workdir))
    for output in CASES[golden]:
        _compare(golden, output, outputs[output])
    print(json.dumps(sorted(outputs)))


# ---------------------------------------------------------------------------------------
# The tests


def _read_in_fresh_interpreter(golden: str, folder: Path) -> subprocess.CompletedProcess:
    env = dict(os.environ)
    env["ORVALIS_CIPHER_KEY"] = PASS_PHRASE
    env["NLTK_DATA"] = str(nltk_corpus(folder / "nltk_data"))
    env["TF_CPP_MIN_LOG_LEVEL"] = "2"
    code = f"from tests.test_golden_files import replay; replay({golden!r})"
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=str(ROOT),
                          env=env, timeout=900)


@pytest.fixture(scope="module")
def read_back(tmp_path_factory):
    """Each golden file read in an interpreter of its own; a few run side by side (as many as
    there are processors, up to five), since each one loads TensorFlow with the object store."""
    folder = tmp_path_factory.mktemp("golden")
    with ThreadPoolExecutor(max_workers=max(2, min(5, os.cpu_count() or 1))) as pool:
        runs = {g: pool.submit(_read_in_fresh_interpreter, g, folder / g) for g in sorted(CASES)}
        return {g: run.result() for g, run in runs.items()}


@pytest.mark.parametrize("golden", sorted(CASES))
def test_golden_file_reads_back_with_its_stored_outputs(golden, read_back):
    done = read_back[golden]
    assert done.returncode == 0, f"golden file {golden} does not load or does not give its stored outputs:\n{done.stderr[-4000:]}"
    assert json.loads(done.stdout.strip().splitlines()[-1]) == sorted(CASES[golden])


def test_legacy_file_names_the_old_module_paths_only():
    """The legacy-named pipeline checks the remapping only while its stream really holds the
    old paths: a regenerated file that named today's modules would load without it."""
    data = (GOLDEN / "legacy_names_pipeline.pkl").read_bytes()
    assert data[:2] == b"\x80\x03", "the legacy-named pipeline must stay a protocol 3 stream"
    named = {arg.split(" ")[0] for op, arg, _ in pickletools.genops(data) if op.name == "GLOBAL"}
    assert set(LEGACY_MODULES.values()) <= named
    assert not named & set(LEGACY_MODULES), sorted(named & set(LEGACY_MODULES))


def test_stored_sql_password_is_sealed():
    assert SQL_PASSWORD.encode() not in (GOLDEN / "task_pipeline.pkl").read_bytes()
