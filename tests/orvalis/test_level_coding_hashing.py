"""The in-process hashing fit that orvalis.level_coding gives every hashing encoder."""
import numpy as np
import pandas as pd
import pytest
import category_encoders.utils as ce_utils
from category_encoders.hashing import HashingEncoder

from orvalis import level_coding

MESSAGE = "Could not remove column from feature names.Not found in generated cols.\n"


@pytest.fixture
def frame():
    return pd.DataFrame({"city": ["oslo", "rome", "oslo", "lima"],
                         "kind": ["a", "b", "a", "b"],
                         "n": [1, 2, 3, 4]})


def spy(encoder, name, calls):
    def recorded(X, override_return_df=False):
        calls.append(name)
        return pd.DataFrame({"col_0": [0] * len(X)}, index=X.index)

    setattr(encoder, name, recorded)


def test_installed_as_the_class_fit_and_binds_the_encoder(frame):
    assert HashingEncoder.fit is level_coding._hashing_fit
    enc = HashingEncoder(cols=["city"], n_components=4, max_process=1)
    assert enc.fit.__self__ is enc and enc.fit.__func__ is level_coding._hashing_fit
    assert enc.fit(frame, frame["n"], sample_weight=[1, 2, 3, 4]) is enc
    assert enc._dim == 3 and enc.cols == ["city"]
    assert enc.feature_names == ["col_0", "col_1", "col_2", "col_3", "kind", "n"]
    # the library's own name queries and transform agree with the fitted state
    assert list(enc.get_feature_names_out()) == enc.feature_names
    expected = HashingEncoder.hash_chunk("md5", frame[["city"]].to_numpy(), 4)
    np.testing.assert_array_equal(enc.transform(frame)[["col_0", "col_1", "col_2", "col_3"]], expected)


@pytest.mark.parametrize("max_process, used", [(1, "_transform"), (0, "_transform"), (2, "transform")])
def test_process_count_chooses_the_hashing_call(frame, max_process, used):
    enc = HashingEncoder(cols=["city"], n_components=4, max_process=1)
    enc.max_process = max_process
    calls = []
    spy(enc, "_transform", calls)
    spy(enc, "transform", calls)
    enc.fit(frame)
    assert calls == [used] and enc.feature_names == ["col_0"]


def test_without_cols_hashes_the_text_columns_and_keeps_them(frame):
    enc = HashingEncoder(n_components=4, max_process=1).fit(frame)
    assert enc.cols == ["city", "kind"]
    assert enc.feature_names == ["col_0", "col_1", "col_2", "col_3", "n"]
    enc.fit(frame.assign(kind=[1, 2, 3, 4]))  # a later fit hashes the same columns
    assert enc.cols == ["city", "kind"]


def test_without_drop_invariant_every_column_is_named_and_drop_cols_untouched(frame):
    enc = HashingEncoder(cols=["kind"], n_components=4, max_process=1)
    enc.drop_cols = ["left", "alone"]
    enc.fit(frame)
    assert enc.feature_names == ["col_0", "col_1", "col_2", "col_3", "city", "n"]
    assert enc.drop_cols == ["left", "alone"]


def test_drop_invariant_uses_the_variance_threshold(frame, monkeypatch):
    hashed = pd.DataFrame({
        "col_0": [0.0, 0.01, 0.02],       # variance exactly 0.0001: dropped
        "col_1": [0.0, 0.0105, 0.021],    # variance above 0.00011: kept
        "col_2": [1, 1, 1],               # constant: dropped
        "col_3": [np.nan, np.nan, 1.0],   # variance undefined: kept
        "city": ["a", "a", "a"], "n": [5, 5, 5],  # constant but not generated
    })
    assert hashed["col_0"].var() == 0.0001 and hashed["col_1"].var() > 0.00011
    enc = HashingEncoder(cols=["kind"], n_components=4, max_process=1, drop_invariant=True)
    monkeypatch.setattr(enc, "_transform", lambda X, override_return_df=False: hashed)
    enc.fit(frame.head(3))
    assert enc.drop_cols == ["col_0", "col_2"]
    assert enc.feature_names == ["col_1", "col_3", "city", "n"]
    assert list(enc.get_feature_names_out()) == enc.feature_names


def test_drop_invariant_on_real_hashing_and_one_row(frame):
    enc = HashingEncoder(cols=["kind"], n_components=4, max_process=1, drop_invariant=True)
    enc.fit(frame)
    hashed = HashingEncoder.hash_chunk("md5", frame[["kind"]].to_numpy(), 4)
    constant = [f"col_{k}" for k in range(4) if hashed[:, k].var() == 0]
    assert constant and enc.drop_cols == constant
    assert list(enc.transform(frame).columns) == enc.feature_names  # the library drops the same
    one_row = HashingEncoder(cols=["kind"], n_components=4, max_process=1, drop_invariant=True)
    assert one_row.fit(frame.head(1)).drop_cols == []


@pytest.mark.parametrize("verbose, printed", [(1, True), (0, False)])
def test_removal_stops_at_a_column_missing_from_the_names(frame, monkeypatch, capsys, verbose, printed):
    monkeypatch.setattr(ce_utils, "get_generated_cols", lambda X, X_temp, cols: ["col_0", "col_0", "col_1"])
    hashed = pd.DataFrame({"col_0": [1, 1, 1, 1], "col_1": [0, 0, 0, 0], "city": list("abcd"), "n": [1, 2, 3, 4]})
    enc = HashingEncoder(cols=["kind"], n_components=2, max_process=1, drop_invariant=True, verbose=verbose)
    monkeypatch.setattr(enc, "_transform", lambda X, override_return_df=False: hashed)
    assert enc.fit(frame) is enc
    assert enc.drop_cols == ["col_0", "col_0", "col_1"]
    assert enc.feature_names == ["col_1", "city", "n"]
    out = capsys.readouterr().out
    assert (out == MESSAGE + "list.remove(x): x not in list\n") if printed else out == ""


def test_parallel_refit_judges_every_column_anew():
    constant = pd.DataFrame({"kind": ["a", "a", "a", "a"]})
    varied = pd.DataFrame({"kind": ["a", "b", "c", "d", "e", "f", "g", "h"]})
    enc = HashingEncoder(cols=["kind"], n_components=4, max_process=2, drop_invariant=True)
    enc.fit(constant)
    assert enc.feature_names == [] and len(enc.drop_cols) == 4
    enc.fit(varied)
    hashed = HashingEncoder.hash_chunk("md5", varied.to_numpy(), 4)
    assert enc.feature_names == [f"col_{k}" for k in range(4) if hashed[:, k].var(ddof=1) > 0.0001]
    assert enc.feature_names
