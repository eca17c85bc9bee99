"""write_object: the format by the path's ending; a failed write keeps the stored file."""
import inspect
import os
import pickle
import typing

import pytest
from sklearn.linear_model import Ridge

from .conftest import X, Y_REG, leftovers


def test_signature(aio):
    sig = inspect.signature(aio.write_object)
    assert str(sig) == "(target_object: Any, file_path: str)"
    assert sig.parameters["target_object"].annotation is typing.Any


@pytest.mark.parametrize("name", ["model.sav", "model.pkl", "pipeline.tar.pkl"])
def test_pickle_endings(aio, tmp_path, name):
    model = Ridge().fit(X, Y_REG)
    path = tmp_path / name
    assert aio.write_object(model, str(path)) is None
    with open(path, "rb") as f:
        got = pickle.load(f)
    assert (got.coef_ == model.coef_).all()
    assert leftovers(tmp_path) == [name]


@pytest.mark.parametrize("name, named", [
    ("model.SAV", "The file ending '.SAV'"), ("model.PKL", "The file ending '.PKL'"),
    ("model.H5", "The file ending '.H5'"), ("model.txt", "The file ending '.txt'"),
    ("model.pkl.bak", "The file ending '.bak'"), ("model", "A path without a file ending"),
])
def test_other_endings_are_refused_and_write_nothing(aio, tmp_path, name, named):
    with pytest.raises(ValueError) as caught:
        aio.write_object({"a": 1}, str(tmp_path / name))
    assert str(caught.value).startswith(named + " cannot be written")
    assert str(tmp_path / name) in str(caught.value)
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("path, error", [(b"x.pkl", TypeError), (None, AttributeError)])
def test_path_errors(aio, tmp_path, path, error, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as caught:
        aio.write_object({"a": 1}, path)
    if error is TypeError:
        assert '"file_path"' in str(caught.value) and "bytes" in str(caught.value)
    assert leftovers(tmp_path) == []


def test_overwrite_keeps_the_file_mode(aio, tmp_path):
    path = tmp_path / "split_dict.pkl"
    aio.write_object({"train": [1]}, str(path))
    os.chmod(path, 0o640)
    aio.write_object({"train": [2]}, str(path))
    assert pickle.loads(path.read_bytes()) == {"train": [2]}
    assert os.stat(path).st_mode & 0o777 == 0o640


def test_failed_dump_keeps_the_stored_file(aio, tmp_path):
    path = tmp_path / "model.pkl"
    aio.write_object({"version": 1}, str(path))
    with pytest.raises((pickle.PicklingError, AttributeError)):
        aio.write_object({"version": 2, "bad": lambda: None}, str(path))
    assert pickle.loads(path.read_bytes()) == {"version": 1}
    assert leftovers(tmp_path) == ["model.pkl"]


def test_write_through_a_link_updates_its_target(aio, tmp_path):
    target = tmp_path / "stored.pkl"
    link = tmp_path / "link.pkl"
    aio.write_object([1], str(target))
    link.symlink_to(target)
    aio.write_object([2], str(link))
    assert link.is_symlink() and pickle.loads(target.read_bytes()) == [2]


@pytest.mark.parametrize("name", ["such.pkl", "such.sav"])
def test_missing_folder_error_names_the_given_path(aio, tmp_path, name):
    given = str(tmp_path / "no" / name)
    with pytest.raises(FileNotFoundError) as caught:
        aio.write_object([1], given)
    assert caught.value.filename == given
    assert given in str(caught.value) and ".tmp" not in str(caught.value)
    assert leftovers(tmp_path) == []


def test_file_name_that_is_not_utf8(aio, tmp_path):
    name = os.fsdecode(b"split_\xff.pkl")
    assert aio.write_object({"train": [1]}, os.path.join(str(tmp_path), name)) is None
    assert os.listdir(tmp_path) == [name]
    assert pickle.loads((tmp_path / name).read_bytes()) == {"train": [1]}
