"""The typical persona of a stored data set."""
import inspect

import numpy as np
import pandas as pd
import pytest

from modules.eda import stats
from modules.eda.stats import generate_typical_persona
from modules.readwritedata import artifact_io
from modules.readwritedata.artifact_io import write_object


def store(tmp_path, frame, name="eda_data.pkl"):
    path = str(tmp_path / name)
    write_object(frame, path)
    return path


@pytest.fixture
def people():
    return pd.DataFrame({
        "age": [23, 25, 31, 38, 41, 47, 52, 64, 29, 27],
        "income": [1.5, 2.25, np.nan, 3.0, 9.75, 2.0, np.nan, 1.0, 2.5, 2.75],
        "children": np.array([0, 1, 1, 2, 0, 1, 3, 1, 2, 0], dtype="uint8"),
        "member": [True, False, True, True, False, True, True, False, True, True],
        "city": ["Oslo", "Rome", "Rome", "Oslo", "Lima", "Lima", "Oslo", "Rome", "Kiev", "Kiev"],
        "joined": pd.to_datetime(["2020-01-05"] * 3 + ["2021-06-01"] * 7),
    })


def expected_range(column, decimals):
    """The most frequent range label, computed here with pandas."""
    labels = pd.cut(column, bins=4, right=False, precision=decimals, include_lowest=True,
                    duplicates="drop").astype(str)
    for find, by in [("(", ""), ("]", ""), (",", " to"), (")", ""), ("[", "")]:
        labels = labels.str.replace(find, by, regex=False)
    return labels.mode()[0]


def test_the_object_store_reader_is_bound_at_load():
    assert stats.read_object is artifact_io.read_object


def test_every_column_in_column_order(tmp_path, people):
    persona = generate_typical_persona(store(tmp_path, people))
    assert list(persona) == list(people.columns)
    assert persona == {
        "age": expected_range(people["age"], 0),
        "income": expected_range(people["income"], 2),
        "children": "1",
        "member": "True",
        "city": "Oslo",  # Oslo and Rome tie: the smaller text
        "joined": "2021-06-01 00:00:00",
    }
    assert persona["age"] == "23.0 to 33.0"
    assert persona["income"] == "1.0 to 3.19"


def test_ranges_of_integer_and_decimal_columns(tmp_path):
    frame = pd.DataFrame({
        "small": [0, 0, 0, 1, 2, 3, 4, 4],               # [0.0, 1.0) is the most frequent range
        "sparse": [np.nan] * 6 + [1.5, 2.5],              # missing values count, as nan
        "spread": np.random.RandomState(4).normal(50, 10, 8).round(3),
        "negative": [-7, -3, -3, -2, -1, 5, 9, -4],
    })
    persona = generate_typical_persona(store(tmp_path, frame))
    assert persona["small"] == "0.0 to 1.0"
    assert persona["sparse"] == "nan"
    assert persona["spread"] == expected_range(frame["spread"], 2)
    assert persona["negative"] == expected_range(frame["negative"], 0)


@pytest.mark.parametrize(
    "include, exclude, keys",
    [
        (["city", "height"], [], ["city"]),
        (["joined", "age"], ["age"], ["age", "joined"]),   # exclusions only apply to "all"
        ("all", ["income"], ["age", "children", "member", "city", "joined"]),
        ("all", ["weight"], ["age", "income", "children", "member", "city", "joined"]),
        ("ALL", [], []),                                    # the characters A and L
        (("member", "age"), (), ["age", "member"]),
    ],
)
def test_choosing_columns(include, exclude, keys, tmp_path, people):
    persona = generate_typical_persona(store(tmp_path, people), include, exclude)
    assert list(persona) == keys


def test_the_default_exclusions_are_shared_and_unchanged(tmp_path, people):
    default = inspect.signature(generate_typical_persona).parameters["exclude_features"].default
    assert default == []
    generate_typical_persona(store(tmp_path, people), exclude_features=default)
    generate_typical_persona(store(tmp_path, people))
    assert default == [] and inspect.signature(generate_typical_persona).parameters["exclude_features"].default is default


def test_the_stored_frame_is_not_changed(tmp_path, people):
    path = store(tmp_path, people)
    generate_typical_persona(path)
    assert artifact_io.read_object(path).equals(people)


def test_failed_reads_raise_with_the_reads_message(tmp_path):
    with pytest.raises(ValueError, match="missing.pkl"):
        generate_typical_persona(str(tmp_path / "missing.pkl"))
    old = tmp_path / "eda_pipeline_old.pkl"
    old.write_bytes(b"\x80\x03cno_such_library.frames\nFrame\nq\x00)\x81q\x01.")
    with pytest.raises(ValueError, match="trained on older version"):
        generate_typical_persona(str(old))
    with pytest.raises(TypeError):
        generate_typical_persona(7)


def test_failures_of_the_data_reach_the_caller(tmp_path):
    empty_text = pd.DataFrame({"note": [None, None], "n": [1, 2]})
    with pytest.raises(IndexError):
        generate_typical_persona(store(tmp_path, empty_text))
    with pytest.raises(TypeError):
        generate_typical_persona(store(tmp_path, empty_text), include_features=5)
