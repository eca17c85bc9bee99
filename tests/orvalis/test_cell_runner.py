"""The notebook step: parameters and data files handed to the notebook, the frame read back,
and the run's data files removed in every case. Most tests stand in for papermill and scrapbook;
two run real notebooks on a local kernel."""
import logging
import os
import pickle
import sys
from types import SimpleNamespace

import nbformat
import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from orvalis import cell_runner
from orvalis.cell_runner import NotebookExecutor

LOG = logging.getLogger("test.cell_runner")


def schema(*rows):
    return pd.DataFrame(rows, columns=["param_name", "colName", "dataType", "originalColName"])


def make_step(folder, input_schema, task="execute_notebook", notebook="flow.ipynb", executed="flow_out.ipynb"):
    return NotebookExecutor(LOG, input_schema, "final.pkl", os.path.join(str(folder), notebook), executed,
                            task, "user-7", "project-3")


class FakeRun:
    """Stands in for papermill and scrapbook: records the call, keeps what the data files
    held while they existed, writes the executed copy and answers with a scrap."""

    def __init__(self, output=None, fail=None):
        self.calls = []
        self.files = {}
        self.output = pd.DataFrame({" Total ": [1.5, 2.5], "n": ["1", "2"]}) if output is None else output
        self.fail = fail

    def execute_notebook(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        for key, value in kwargs["parameters"].items():
            if key not in ("task", "uid", "pid"):
                self.files[key] = (value, pd.read_pickle(value))
        with open(args[1], "w") as f:
            f.write("{}")
        if self.fail:
            raise self.fail

    def read_notebook(self, path):
        assert os.path.exists(path)
        data = {} if self.output is False else {"output_df": self.output}
        return SimpleNamespace(scraps=SimpleNamespace(data_dict=data))


@pytest.fixture
def fake(monkeypatch):
    run = FakeRun()
    monkeypatch.setattr(cell_runner, "pm", run, raising=False)
    monkeypatch.setattr(cell_runner, "sb", run, raising=False)
    return run


def input_frame():
    return pd.DataFrame({"x": ["1", "2"], "when": ["2021-03-04", "2021-03-05"], "y": [3.5, 4.0],
                         "rest": ["p", "q"]}, index=[7, 7])


@pytest.mark.parametrize(
    "notebook, executed, expected",
    [
        ("dir/nb.ipynb", "out.ipynb", os.path.join("dir", "out.ipynb")),
        ("nb.ipynb", "out.ipynb", "out.ipynb"),
        ("dir/nb.ipynb", "/abs/out.ipynb", "/abs/out.ipynb"),
    ],
)
def test_construction(notebook, executed, expected):
    s = NotebookExecutor(LOG, schema(), "f", notebook, executed, "execute_notebook", 1, 2)
    assert s.task_config == {"notebook_path": notebook, "output_notebook_path": expected}
    assert s.output_schema == [] and s.init is False and s.init_file_path is None
    assert s.fit() is s and s.init is True
    assert NotebookExecutor(LOG, None, "f", notebook, executed, "register_notebook", 1, 2).init is True


def test_parameters_clone_and_stored_form():
    s = NotebookExecutor(LOG, schema(), "f", "nb.ipynb", "o.ipynb", "register_notebook", 1, 2, init_file_path="i")
    params = s.get_params()
    assert params["task"] == "register_notebook" and params["init_file_path"] == "i"
    assert clone(s).init is True and "register_notebook" in repr(s)
    # A step stored without `task` reads as one that runs its notebook.
    older = pickle.loads(pickle.dumps(s))
    del older.__dict__["task"]
    assert older.get_params()["task"] == "execute_notebook"
    assert clone(older).init is False


def test_run_hands_over_parameters_and_data_files(tmp_path, fake):
    step = make_step(tmp_path, schema(("b", "y", "Decimal", "Y"), ("a", "x", "Integer", "X"),
                                      ("b", "when", "Datetime", "When")))
    X = input_frame()
    out = step.fit_transform(X, None, unused=True)

    (args, kwargs), = fake.calls
    assert args == (str(tmp_path / "flow.ipynb"), str(tmp_path / "flow_out.ipynb")) and list(kwargs) == ["parameters"]
    params = kwargs["parameters"]
    assert list(params) == ["task", "uid", "pid", "b", "a"]
    assert [params["task"], params["uid"], params["pid"]] == ["execute_notebook", "user-7", "project-3"]
    # One file per parameter, beside the notebook, written a first; both b columns in one file.
    times = {}
    for name in ("a", "b"):
        path, data = fake.files[name]
        prefix = str(tmp_path / f"flow_{name}_")
        assert path.startswith(prefix) and path.endswith(".pkl")
        times[name] = float(path[len(prefix):-4])
        assert data.index.tolist() == [7, 7]
    assert times["a"] <= times["b"]
    assert fake.files["a"][1]["X"].tolist() == [1, 2]
    assert list(fake.files["b"][1].columns) == ["Y", "When"]
    assert fake.files["b"][1]["When"].dtype == "datetime64[ns]"
    # The run's files are gone.
    assert sorted(os.listdir(tmp_path)) == []

    # The caller's frame holds the formatted columns under their original names.
    assert list(X.columns) == ["X", "When", "Y", "rest"]
    assert X["X"].dtype == np.int64 and X["rest"].tolist() == ["p", "q"]
    # The result is the notebook's frame, formatted, with its schema.
    assert out is not X and list(out.columns) == [" Total ", "n"]
    assert list(step.output_schema["colName"]) == [" Total ", "n"]
    assert list(step.output_schema["originalColName"]) == [" Total ", "n"]
    assert out["n"].tolist() == [1, 2]


@pytest.mark.parametrize(
    "notebook, stem",
    [("flow.ipynb", "flow"), ("flow", "flow"), ("set.ipynb.d/flow.ipynb", "set"), ("flow.ipynb.bak", "flow")],
)
def test_data_file_names_are_cut_at_the_notebook_ending(tmp_path, fake, notebook, stem):
    os.makedirs(tmp_path / "set.ipynb.d", exist_ok=True)
    make_step(tmp_path, schema(("p", "x", "Integer", "x")), notebook=notebook).transform(input_frame())
    assert fake.files["p"][0].startswith(str(tmp_path / stem) + "_p_")


def test_schema_without_rows(tmp_path, fake):
    make_step(tmp_path, schema()).transform(input_frame())
    assert list(fake.calls[0][1]["parameters"]) == ["task", "uid", "pid"]
    assert fake.files == {}


@pytest.mark.parametrize(
    "failure, error",
    [(RuntimeError("notebook failed"), RuntimeError), (None, KeyError)],
    ids=["notebook fails", "no scrap"],
)
def test_failed_runs_leave_no_data_files(tmp_path, fake, failure, error):
    fake.fail = failure
    if failure is None:
        fake.output = False
    step = make_step(tmp_path, schema(("p", "x", "Integer", "x"), ("q", "y", "Decimal", "y")))
    step.output_schema = before = pd.DataFrame({"colName": ["kept"]})
    with pytest.raises(error):
        step.transform(input_frame())
    # The executed copy stays as papermill's record of the failure.
    assert os.listdir(tmp_path) == ["flow_out.ipynb"] and step.output_schema is before
    first = {k: v[0] for k, v in fake.files.items()}
    with pytest.raises(error):
        step.transform(input_frame())
    assert all(fake.files[k][0] != first[k] for k in first)
    assert os.listdir(tmp_path) == ["flow_out.ipynb"]


def test_refused_before_anything_is_written(tmp_path, fake):
    for name in ("../up", "sub/dir", ".."):
        X = input_frame()
        with pytest.raises(ValueError, match="outside the notebook's folder"):
            make_step(tmp_path, schema(("p", "x", "Integer", "x"), (name, "y", "Decimal", "Y"))).transform(X)
        pd.testing.assert_frame_equal(X, input_frame())
    with pytest.raises(ValueError, match="replace the notebook itself"):
        make_step(tmp_path, schema(), executed="flow.ipynb").transform(input_frame())
    X = input_frame()
    with pytest.raises(KeyError):
        make_step(tmp_path, schema(("p", "missing", "Integer", "m"))).transform(X)
    assert fake.calls == [] and os.listdir(tmp_path) == []


def test_schema_of_inputs(tmp_path):
    step = make_step(tmp_path, schema(("b", "y", "Decimal", "Y"), ("a", "x", "Integer", "X")))
    X = input_frame()
    assert step._transform(None) is None and step.output_schema == []
    assert step._transform(X) is None
    assert step.output_schema["colName"].tolist() == ["x", "y"]
    pd.testing.assert_frame_equal(X, input_frame())
    step.output_schema = []
    step._transform([X[["y"]], X[["x", "rest"]]])
    assert step.output_schema["colName"].tolist() == ["y", "x"]
    assert step.output_schema["param_name"].tolist() == ["b", "a"]


# --- real notebooks -------------------------------------------------------------------

def write_notebook(path, body):
    nb = nbformat.v4.new_notebook()
    nb.metadata["kernelspec"] = {"name": "python3", "display_name": "Python 3", "language": "python"}
    params = nbformat.v4.new_code_cell("task = None\nuid = None\npid = None\nfirst = None\nsecond = None")
    params.metadata["tags"] = ["parameters"]
    nb.cells = [params, nbformat.v4.new_code_cell(body)]
    nbformat.write(nb, str(path))


def test_real_notebook_run(tmp_path):
    write_notebook(tmp_path / "flow.ipynb", "\n".join([
        "import sys",
        "import pandas as pd",
        "import scrapbook as sb",
        "import orvalis.mishaps  # the project's own modules are importable in the kernel",
        "a = pd.read_pickle(first)",
        "b = pd.read_pickle(second)",
        "out = pd.DataFrame({'total': a['A'] + b['B'], 'label': b['Label'].str.upper()})",
        "out['who'] = f'{task}/{uid}/{pid}'",
        "out['python'] = sys.executable",
        "if task == 'execute_notebook':",
        "    sb.glue('output_df', out)",
    ]))
    step = make_step(tmp_path, schema(("first", "a", "Integer", "A"), ("second", "b", "Decimal", "B"),
                                      ("second", "c", "Categorical", "Label")))
    X = pd.DataFrame({"a": ["1", "2", "3"], "b": [0.5, 1.5, 2.5], "c": ["x", "y", None], "d": [0, 0, 0]})
    out = step.transform(X)
    assert out["total"].tolist() == [1.5, 3.5, 5.5]
    assert out["label"].tolist()[:2] == ["X", "Y"]
    assert set(out["who"]) == {"execute_notebook/user-7/project-3"}
    assert set(out["python"]) == {sys.executable}
    assert list(step.output_schema["originalColName"]) == ["total", "label", "who", "python"]
    assert sorted(os.listdir(tmp_path)) == ["flow.ipynb"]
    assert list(X.columns) == ["A", "B", "Label", "d"]


def test_real_notebook_failure_leaves_no_data_files(tmp_path):
    write_notebook(tmp_path / "flow.ipynb", "import pandas as pd\npd.read_pickle(first)\nraise ValueError('bad data')")
    step = make_step(tmp_path, schema(("first", "a", "Integer", "A")))
    with pytest.raises(Exception, match="bad data"):
        step.transform(pd.DataFrame({"a": [1, 2]}))
    assert sorted(os.listdir(tmp_path)) == ["flow.ipynb", "flow_out.ipynb"]
    assert "bad data" in (tmp_path / "flow_out.ipynb").read_text()
    assert step.output_schema == []
