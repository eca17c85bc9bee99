"""Loading the prediction module: the text-model folder from the host's configuration or
its fallback, and the shape of the class."""
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

from .conftest import LOG

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))))


def load_with(config_setup, cwd):
    """nlp_path of the module loaded in a fresh interpreter after `config_setup` ran."""
    script = textwrap.dedent(
        """
        import os, sys, types
        {setup}
        import modules.predict.infer_engine as ie
        os.chdir("/")
        print(ie.nlp_path)
        """
    ).format(setup=config_setup)
    return subprocess.run([sys.executable, "-c", script], cwd=cwd, capture_output=True, text=True)


@pytest.mark.parametrize(
    "setup, expected",
    [
        ("sys.modules['config'] = None", "fallback"),
        ("sys.modules['config'] = types.ModuleType('config')", "fallback"),
        ("m = types.ModuleType('config'); m.configuration = lambda: list('abcdeF'); sys.modules['config'] = m", "F"),
        ("os.environ['OV_TEXT_MODELS_FOLDER'] = '/srv/text'", "/srv/text"),  # the host's module
        ("m = types.ModuleType('config'); m.configuration = lambda: 'abcde'; sys.modules['config'] = m",
         "not enough values to unpack (expected 6, got 5)"),
        ("m = types.ModuleType('config'); m.configuration = lambda: 'abcdefg'; sys.modules['config'] = m",
         "too many values to unpack (expected 6)"),
    ],
)
def test_text_model_folder(tmp_path, setup, expected):
    run = load_with(setup, str(tmp_path))
    if expected.startswith(("not enough", "too many")):
        assert run.returncode != 0 and "ValueError: " + expected in run.stderr
        return
    assert run.returncode == 0, run.stderr
    want = os.path.join(str(tmp_path), "textAnalysis", "models") if expected == "fallback" else expected
    assert run.stdout.strip() == want


def test_class_shape(ie):
    cls = ie.PerformPrediction
    assert cls.__module__ == "app.modules.predict.infer_engine"
    with pytest.raises(TypeError):
        cls(LOG, "classification", "pipeline.pkl")
    made = cls(None, None, None, None)
    assert (made.logger, made.algo_type, made.task_pipeline_filepath, made.target_name) == (None,) * 4
    assert list(inspect.signature(cls.transform_data).parameters) == [
        "self", "dataframe", "independent_variables", "notebook_location", "enable_notebook", "data_transformer",
        "pre_training_transformer", "eda_summary"]
    assert list(inspect.signature(cls.predict).parameters) == [
        "self", "dataFrame", "model_path", "model", "class_names", "is_multilabel"]
    for name in ("type_cast_data", "get_feature_impact", "handle_date_format"):
        assert isinstance(inspect.getattr_static(cls, name), staticmethod)
