"""RenameImportsUnpickler: stored references to the core library's moved transformer
modules resolve at their current place; every other reference as the plain unpickler."""
import collections
import importlib
import io
import pickle
import sys

import pytest

OLDER = (
    "The model/pipeline has been trained on older version and cannot be loaded. "
    "Please perform the EDA/training again."
)
MOVED = {
    "build_schema": "tabular_data.transformers",
    "merge_transformation": "tabular_data.transformers",
    "type_transformer": "tabular_data.transformers",
    "rule_based_matcher": "information_extraction.transformers",
    "sentiment_analyzer": "information_extraction.transformers",
    "text_cleaning": "information_extraction.transformers",
    "text_summarization": "information_extraction.transformers",
    "text_tagger": "information_extraction.transformers",
    "word_embedder": "information_extraction.transformers",
    "formulate_prediction": "flow_aids.transformers",
}


@pytest.fixture
def unpickler(aio):
    return aio.RenameImportsUnpickler(io.BytesIO(b""))


def test_is_an_unpickler(aio, unpickler):
    assert issubclass(aio.RenameImportsUnpickler, pickle.Unpickler)
    assert aio.RenameImportsUnpickler.__module__ == "app.modules.readwritedata.artifact_io"
    assert aio.RenameImportsUnpickler(io.BytesIO(pickle.dumps({"a": [1]}))).load() == {"a": [1]}


def test_remap_table_is_new_on_each_read(unpickler):
    table = unpickler.transformer_module_names
    assert list(table.items()) == list(MOVED.items())
    table["build_schema"] = "elsewhere"
    del table["word_embedder"]
    assert unpickler.transformer_module_names == MOVED
    with pytest.raises(AttributeError):
        unpickler.transformer_module_names = {}


def a_class_of(module_name):
    module = importlib.import_module(module_name)
    return next(v for v in vars(module).values()
                if isinstance(v, type) and v.__module__ == module_name)


@pytest.mark.parametrize("segment", list(MOVED))
@pytest.mark.parametrize("prefix", ["", "platform.core.", "ov_core." ])
def test_moved_modules_resolve_in_the_core_library(unpickler, segment, prefix):
    current = f"ov_core.{MOVED[segment]}.{segment}"
    cls = a_class_of(current)
    stored = prefix + (MOVED[segment] + "." if prefix == "ov_core." else "") + segment
    assert unpickler.find_class(stored, cls.__name__) is cls


def test_model_wrapper_is_the_class_the_store_tests_for(aio, unpickler):
    found = unpickler.find_class("anything.formulate_prediction", "FormulatePrediction")
    assert found is aio.FormulatePrediction


@pytest.mark.parametrize(
    "module, name, error",
    [
        ("platform.Text_Cleaning", "X", ModuleNotFoundError),
        ("platform.text_cleaning.helpers", "X", ModuleNotFoundError),
        ("ov_core.flow_aids.transformers.formulate_prediction", "NoSuchClass", AttributeError),
    ],
)
def test_references_that_fail(unpickler, module, name, error):
    with pytest.raises(error):
        unpickler.find_class(module, name)


def test_other_references_pass_unchanged(unpickler):
    assert unpickler.find_class("collections", "OrderedDict") is collections.OrderedDict
    assert unpickler.find_class("os.path", "join") is __import__("os").path.join
    # Older protocols' names are mapped as the plain unpickler maps them.
    assert unpickler.find_class("__builtin__", "set") is set


def test_missing_core_module_gives_the_message(aio, legacy, tmp_path, monkeypatch, capsys):
    Cleaner = legacy("platform.extraction.text_cleaning", "TextCleaner")
    data = pickle.dumps({"step": Cleaner()})
    legacy.forget()
    path = tmp_path / "pipeline.pkl"
    path.write_bytes(data)
    monkeypatch.setitem(sys.modules, "ov_core.information_extraction.transformers.text_cleaning",
                        None)
    assert aio.read_object(str(path)) == OLDER
    assert "ov_core.information_extraction.transformers.text_cleaning" in capsys.readouterr().out
