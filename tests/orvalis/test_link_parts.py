"""URL parts: scheme, port and host label columns, and the "unavailable" fill."""
import inspect
import pickle
import pickletools

import numpy as np
import pandas as pd
import pytest
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import FunctionTransformer
from yarl import URL

from orvalis import link_parts
from orvalis.link_parts import URLExtraction

NA = "unavailable"


def parts(value):
    """The three derived cells of one URL value in the returned frame."""
    X = pd.DataFrame({"u": [value]})
    out = URLExtraction(X, ["u"])
    assert list(out.columns) == ["u___scheme", "u___port", "u___host"]
    return tuple(out[c].tolist()[0] for c in out.columns)


@pytest.mark.parametrize(
    "value, expected",
    [
        ("http://www.example.com:8080/a?b=1", ("http", 8080, "example")),
        ("https://example.com", ("https", 443, "example")),
        ("ftp://files.example.org/x", ("ftp", 21, "example")),
        ("custom://a.b.c:99", ("custom", 99, "b")),
        ("http://10.1.2.3/", ("http", 80, "2")),
        ("http://localhost/x", ("http", 80, NA)),  # one label only
        ("http://user:pw@sub.host.org:81/", ("http", 81, "host")),
        ("example.com/path", ("", NA, NA)),  # no scheme: the parser sees a path
        ("/just/a/path", ("", NA, NA)),
        ("mailto:someone@example.com", ("mailto", NA, NA)),
        # Missing and non-text cells cannot be parsed: every part is unavailable.
        (None, (NA, NA, NA)),
        (np.nan, (NA, NA, NA)),
        (5, (NA, NA, NA)),
    ],
)
def test_parts_of_one_value(value, expected):
    got = parts(value)
    assert got == expected
    assert [type(v) for v in got] == [type(v) for v in expected]


def test_host_label_matches_python_split():
    urls = ["http://a..b/", "http://a.b./", "http://www.bücher.de/", "http://xn--bcher-kva.example.com/",
            "http://[::1]:8080/", "http://.", "https://x.y.z.w/", "http://solo/"]
    out = URLExtraction(pd.DataFrame({"u": urls}), ["u"])
    pieces = pd.Series([URL(u).host for u in urls]).str.split(".")
    expected = [p[-2] if len(p) >= 2 else NA for p in pieces]
    assert out["u___host"].tolist() == expected


def test_frame_layout_and_what_the_caller_keeps():
    X = pd.DataFrame(
        {
            "site": ["http://a.example.com", "https://b.org:8443", "relative/path"],
            "n": [1.0, np.nan, 3.0],
            "when": pd.to_datetime(["2021-01-01", None, "2021-01-03"]),
            "ref": ["ftp://x.y", "http://h", "ws://p.q.r"],
        },
        index=[10, 5, 7],
    )
    before = X.copy()
    out = URLExtraction(X, ["ref", "site"])

    assert out is not X
    assert list(out.columns) == ["n", "when", "ref___scheme", "ref___port", "ref___host",
                                 "site___scheme", "site___port", "site___host"]
    assert list(out.index) == [10, 5, 7]
    assert out["n"].tolist() == [1.0, NA, 3.0]
    assert out["when"].tolist() == [pd.Timestamp("2021-01-01"), NA, pd.Timestamp("2021-01-03")]
    assert out["site___port"].tolist() == [80, 8443, NA]
    assert out["ref___host"].tolist() == ["x", NA, "q"]

    # The caller's frame gains the derived columns, unfilled, and keeps its URL columns and gaps.
    assert list(X.columns) == list(before.columns) + list(out.columns[2:])
    pd.testing.assert_frame_equal(X[before.columns], before)
    assert X["site___host"].tolist() == ["example", "b", None]
    assert X["site___port"].tolist() == [80, 8443, None]
    assert X["ref___port"].dtype == np.int64


@pytest.mark.parametrize(
    "column",
    [
        pd.Series(["red", None, "red"], dtype="category"),
        pd.Series([1, None, 2], dtype="category"),
        pd.Series([1, None, 3], dtype="Int64"),
        pd.Series([0.5, None, 1.5], dtype="Float64"),
        pd.Series([True, None, False], dtype="boolean"),
        pd.to_timedelta(["1d", None, "2h"]).to_series(index=[0, 1, 2]),
    ],
    ids=["category", "category of numbers", "Int64", "Float64", "boolean", "timedelta"],
)
def test_gaps_of_every_column_type_are_filled(column):
    X = pd.DataFrame({"u": ["http://a.b.c", "https://d.e", "x"], "k": column})
    before = X.copy()
    out = URLExtraction(X, ["u"])
    assert out["k"].tolist() == [column[0], NA, column[2]]
    pd.testing.assert_frame_equal(X[before.columns], before)
    if isinstance(column.dtype, pd.CategoricalDtype):
        assert list(out["k"].cat.categories) == list(column.cat.categories) + [NA]


def test_columns_without_gaps_keep_their_type():
    # pandas refuses the fill word for a duration column even where it has no gap.
    X = pd.DataFrame({"u": ["http://a.b.c", None], "wait": pd.to_timedelta(["1d", "2h"]),
                      "n": pd.array([1, 2], dtype="Int64"), "k": pd.Categorical(["x", "y"])})
    out = URLExtraction(X, ["u"])
    pd.testing.assert_frame_equal(out[["wait", "n", "k"]], X[["wait", "n", "k"]])
    assert out["u___host"].tolist() == ["b", NA]


def test_missing_cell_spoils_only_its_row():
    X = pd.DataFrame({"u": ["http://a.b.c", None, "https://d.e"]})
    out = URLExtraction(X, ["u"])
    assert out.values.tolist() == [["http", 80, "b"], [NA, NA, NA], ["https", 443, "d"]]


def test_second_call_overwrites_in_place():
    X = pd.DataFrame({"u": ["http://a.b"], "k": [1]})
    URLExtraction(X, ["u"])
    X.loc[0, "u"] = "https://c.d:1"
    out = URLExtraction(X, ["u"])
    assert list(X.columns) == ["u", "k", "u___scheme", "u___port", "u___host"]
    assert out.values.tolist() == [[1, "https", 1, "c"]]


def test_no_url_columns_gives_a_filled_copy():
    X = pd.DataFrame({"a": [1.0, np.nan], "b": ["x", None]})
    before = X.copy()
    out = URLExtraction(X, [])
    assert out is not X
    assert out.values.tolist() == [[1.0, "x"], [NA, NA]]
    pd.testing.assert_frame_equal(X, before)


@pytest.mark.parametrize(
    "features, error",
    [(["u", "missing"], KeyError), (["u", "bad"], ValueError)],
)
def test_failures_keep_earlier_columns(features, error):
    X = pd.DataFrame({"u": ["http://a.b"], "bad": ["http://[::1"]})
    with pytest.raises(error):
        URLExtraction(X, features)
    assert list(X.columns) == ["u", "bad", "u___scheme", "u___port", "u___host"]


def test_part_that_cannot_be_read(monkeypatch):
    class Parsed:
        def __init__(self, value):
            self.scheme = "http"
            self.host = "a.b.c"

        @property
        def port(self):
            raise ValueError("no port")

    monkeypatch.setattr(link_parts, "URL", Parsed)
    out = URLExtraction(pd.DataFrame({"u": ["anything"]}), ["u"])
    assert out.values.tolist() == [["http", NA, "b"]]


def test_signature_and_stored_form():
    assert str(inspect.signature(URLExtraction)) == "(X, input_features)"
    with pytest.raises(TypeError):
        URLExtraction(pd.DataFrame(), [], None)

    stream = pickle.dumps(URLExtraction)
    globals_named = [arg for op, arg, _ in pickletools.genops(stream) if op.name in ("SHORT_BINUNICODE", "BINUNICODE")]
    assert globals_named == ["orvalis.link_parts", "URLExtraction"]
    assert pickle.loads(stream) is URLExtraction

    step = Pipeline([("link_parts", FunctionTransformer(URLExtraction, kw_args={"input_features": ["u"]}))])
    restored = pickle.loads(pickle.dumps(step))
    out = restored.fit_transform(pd.DataFrame({"u": ["https://www.example.com"]}))
    assert out.values.tolist() == [["https", 443, "example"]]
    assert restored.steps[0][1].get_params()["kw_args"] == {"input_features": ["u"]}
