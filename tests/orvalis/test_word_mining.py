"""Text vectors: per-column vectorizer settings, term columns, the inverse and the corpus check.

NLTK's stop-word corpus is not downloaded here: the tests write a small one of their own
(a few English and Portuguese words in NLTK's corpora/stopwords layout) and point NLTK at it.
"""
import copy
import inspect
import os
import pickle
import subprocess
import sys
from pathlib import Path

import nltk
import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.feature_extraction.text import CountVectorizer, TfidfVectorizer
from sklearn.pipeline import Pipeline

ROOT = Path(__file__).resolve().parents[2]
PORTUGUESE = ["de", "o", "a", "que", "e", "uma"]
ENGLISH = ["the", "a", "and"]
NOT_FITTED = ("This TextExtractionTransformer instance is not fitted yet.\n" + " " * 32
              + "Call 'fit' with appropriate arguments before using this estimator.")


def write_corpus(folder):
    words = folder / "corpora" / "stopwords"
    words.mkdir(parents=True)
    (words / "portuguese").write_text("\n".join(PORTUGUESE) + "\n", encoding="utf8")
    (words / "english").write_text("\n".join(ENGLISH) + "\n", encoding="utf8")
    return folder


@pytest.fixture(scope="module")
def wm(tmp_path_factory):
    folder = write_corpus(tmp_path_factory.mktemp("nltk_data"))
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("NLTK_DATA", str(folder))
        mp.setattr(nltk.data, "path", [str(folder)] + list(nltk.data.path))

        def no_download(*args, **kwargs):
            raise AssertionError("the corpus is present; nothing to download")

        mp.setattr(nltk, "download", no_download)
        import orvalis.word_mining as module

        yield module


@pytest.fixture
def T(wm):
    return wm.TextExtractionTransformer


def config(column, **settings):
    feature = {
        "nGram": [{"name": "Unigram", "value": 1}],
        "stripAccents": "none",
        "nlpLanguage": "english",
        "nlpFeatureExtractionMethod": "countvectorizer",
        "nFeatureCount": 100,
        "decodeError": "strict",
    }
    feature.update(settings)
    return {"colName": column, "nlpFeatureConfig": feature}


def grams(*values):
    return [{"name": f"{v}-gram", "value": v} for v in values]


TEXTS = ["The big cat sat", "a big dog and the cat", "Café com leite", "dog dog dog"]


def frame(index=None):
    return pd.DataFrame({"id": [1, 2, 3, 4], "review": TEXTS, "score": [0.5, 1.0, 1.5, 2.0]}, index=index)


def fitted(T, *configs, features=("review",), X=None):
    step = T(None, list(configs), list(features))
    out = step.fit_transform(frame() if X is None else X)
    return step, out


# ---------------------------------------------------------------------------------------
# Vectorizer settings


@pytest.mark.parametrize(
    "values, expected_range, sample_term",
    [([1], (1, 1), "review___big"), ([2], (2, 2), "review___big cat"), ([3, 1, 2], (1, 3), "review___big cat sat")],
)
def test_ngram_range(T, values, expected_range, sample_term):
    step, out = fitted(T, config("review", nGram=grams(*values)))
    assert step.vectorizer_obj["review"].ngram_range == expected_range
    assert sample_term in out.columns
    lengths = {len(c.split("___")[1].split(" ")) for c in step.columns["review"]}
    assert lengths == set(range(expected_range[0], expected_range[1] + 1))


@pytest.mark.parametrize(
    "method, kind, dtype",
    [
        ("countvectorizer", CountVectorizer, np.int64),
        ("CountVectorizer", CountVectorizer, np.int64),
        ("COUNTVECTORIZER", CountVectorizer, np.int64),
        ("tfidfvectorizer", TfidfVectorizer, np.float64),
        ("count", TfidfVectorizer, np.float64),
    ],
)
def test_method_and_values_match_scikit_learn(T, method, kind, dtype):
    step, out = fitted(T, config("review", nlpFeatureExtractionMethod=method, nGram=grams(1, 2)))
    vectorizer = step.vectorizer_obj["review"]
    assert type(vectorizer) is kind
    reference = kind(stop_words="english", ngram_range=(1, 2), max_features=100).fit(TEXTS)
    block = out[step.columns["review"]]
    assert list(block.columns) == ["review___" + t for t in reference.get_feature_names_out()]
    assert set(block.dtypes) == {np.dtype(dtype)}
    np.testing.assert_allclose(block.to_numpy(), reference.transform(TEXTS).toarray())


@pytest.mark.parametrize(
    "language, stop_words",
    [("english", "english"), ("English", "english"), ("portuguese", PORTUGUESE), ("PORTUGUESE", PORTUGUESE)],
)
def test_stop_word_languages(T, language, stop_words):
    step, out = fitted(T, config("review", nlpLanguage=language))
    assert step.vectorizer_obj["review"].stop_words == stop_words
    terms = [c.split("___")[1] for c in step.columns["review"]]
    assert not set(terms) & set(ENGLISH if stop_words == "english" else PORTUGUESE)
    if stop_words == PORTUGUESE:
        assert "com" in terms and "the" in terms and "and" in terms


@pytest.mark.parametrize("language", ["French", "FRENCH"])
@pytest.mark.parametrize("features", [["review"], []])
def test_unknown_language_fails_fit_even_without_text_columns(T, language, features):
    step = T(None, [config("review", nlpLanguage=language)], features)
    with pytest.raises(ValueError) as info:
        step.fit(frame())
    assert str(info.value) == "Stop list is not defined for language: french"
    assert step.vectorizer_obj is None and step.features_to_use == features


@pytest.mark.parametrize(
    "strip, stored, term",
    [("none", None, "café"), ("ascii", "ascii", "cafe"), ("unicode", "unicode", "cafe"), (None, None, "café")],
)
def test_strip_accents(T, strip, stored, term):
    configs = [config("review", stripAccents=strip)]
    step, out = fitted(T, *configs)
    assert configs[0]["nlpFeatureConfig"]["stripAccents"] == stored
    assert step.nlp_configs is not None and step.nlp_configs[0] is configs[0]
    assert step.vectorizer_obj["review"].strip_accents == stored
    assert "review___" + term in out.columns


def test_capitalised_none_reaches_the_vectorizer_as_text(T):
    configs = [config("review", stripAccents="None")]
    with pytest.raises(ValueError, match="strip_accents"):
        T(None, configs, ["review"]).fit(frame())
    assert configs[0]["nlpFeatureConfig"]["stripAccents"] == "None"


def test_feature_count_keeps_the_most_frequent_terms(T):
    step, out = fitted(T, config("review", nFeatureCount=1))
    assert step.columns["review"] == ["review___dog"]
    assert out["review___dog"].tolist() == [0, 1, 0, 3]


@pytest.mark.parametrize("decode", ["ignore", "replace"])
def test_decode_error(T, decode):
    X = pd.DataFrame({"review": [b"caf\xe9 latte"]})
    step, _ = fitted(T, config("review", decodeError=decode), X=X)
    assert step.vectorizer_obj["review"].decode_error == decode
    assert list(step.vectorizer_obj["review"].get_feature_names_out()) == ["caf", "latte"]
    with pytest.raises(UnicodeDecodeError):
        T(None, [config("review", decodeError="strict")], ["review"]).fit(X)


# ---------------------------------------------------------------------------------------
# Column choice and output layout


def test_output_layout_labels_and_schema(T):
    X = pd.DataFrame(
        {"title": ["red car", "blue car"], "n": [1, 2], "body": ["fast car", "slow bike"], "m": [3.0, 4.0]},
        index=pd.to_datetime(["2021-03-01", "2021-01-01"]),
    )
    before = X.copy()
    step = T(None, [config("body"), config("title")], ["title", "body"])
    out = step.fit_transform(X)
    pd.testing.assert_frame_equal(X, before)
    assert list(out.columns) == ["n", "m", "body___bike", "body___car", "body___fast", "body___slow",
                                 "title___blue", "title___car", "title___red"]
    assert out.index.equals(X.index)
    assert out.loc["2021-01-01", "body___bike"] == 1
    assert step.columns == {"body": list(out.columns[2:6]), "title": list(out.columns[6:])}
    assert list(step.output_schema["colName"]) == list(out.columns)


def schema(text_columns, other=("n",)):
    rows = [(c, "Text") for c in text_columns] + [(c, "Integer") for c in other]
    return pd.DataFrame(rows, columns=["colName", "dataType"])


@pytest.mark.parametrize(
    "from_pipeline, input_schema, input_features, expected",
    [
        (["b", "a", "b"], schema(["c"]), ["a"], ["b"]),  # pipeline names beyond input_features
        (["a"], schema(["c", "b", "absent"]), ["a"], ["b", "c"]),  # schema text columns, frame order
        ([], schema([], other=("a", "n")), ["a"], ["a"]),  # nothing from the schema
        ([], None, ["a", "c"], ["a", "c"]),  # no schema at all
        ([], [], ["c"], ["c"]),
    ],
)
def test_column_choice(T, from_pipeline, input_schema, input_features, expected):
    X = pd.DataFrame({"a": ["x y"], "n": [1], "b": ["u v"], "c": ["p q"]})
    step = T(None, [], input_features, input_schema)
    step.input_features_from_pipeline = from_pipeline
    step.fit(X)
    assert step.features_to_use == expected
    assert step.input_features_from_schema == ([] if not isinstance(input_schema, pd.DataFrame)
                                               else list(input_schema.query("dataType == 'Text'")["colName"]))
    assert list(step.transform(X).columns) == [c for c in X.columns if c not in expected]


def test_configured_column_outside_the_choice_and_choice_without_configuration(T):
    X = pd.DataFrame({"a": ["red car", "blue car"], "b": ["x yy", "zz"], "n": [1, 2]})
    step = T(None, [config("a")], ["b"]).fit(X)
    assert step.features_to_use == ["b"]
    out = step.transform(X)
    assert list(out.columns) == ["a", "n", "a___blue", "a___car", "a___red"]


def test_two_configurations_for_one_column(T):
    X = pd.DataFrame({"a": ["red car"], "b": ["big dog"]})
    step = T(None, [config("a"), config("b"), config("a", nGram=grams(2))], ["a", "b"])
    out = step.fit_transform(X)
    assert list(step.vectorizer_obj) == ["a", "b"]
    assert list(out.columns) == ["a___red car", "b___big", "b___dog"]


def test_second_fit_replaces_the_choice(T, wm):
    first = pd.DataFrame({"a": ["apple pear"], "b": ["plum fig"]})
    second = pd.DataFrame({"c": ["kiwi lime"], "a": ["pear"]})
    step = T(None, [config("a")], ["a", "b"]).fit(first)
    with pytest.raises(wm.InvalidSchema):
        step.transform(second)
    step.input_features = ["a"]
    step.fit(second)
    assert list(step.transform(second).columns) == ["c", "a___pear"]


def test_missing_text_is_empty_text(T):
    X = frame()
    X.loc[1, "review"] = None
    blank = frame()
    blank.loc[1, "review"] = ""
    step, out = fitted(T, config("review"), X=X)
    _, expected = fitted(T, config("review"), X=blank)
    pd.testing.assert_frame_equal(out, expected)
    assert (out.loc[1, step.columns["review"]] == 0).all()
    assert X.loc[1, "review"] is None


# ---------------------------------------------------------------------------------------
# Use before fitting and failures


def test_not_fitted_and_invalid_schema(T, wm):
    step = T(None, [config("review")], ["review"])
    with pytest.raises(NotFittedError) as info:
        step.transform(frame())
    assert str(info.value) == NOT_FITTED

    T(None, [], []).fit(frame())  # an empty choice stays unfitted
    with pytest.raises(NotFittedError):
        T(None, [], []).fit(frame()).transform(frame())

    step.fit(frame())
    with pytest.raises(wm.InvalidSchema) as info:
        step.transform(frame().drop(columns="review"))
    assert info.value.err_args == "Input schema is invalid for the Text Extraction transformer."


@pytest.mark.parametrize(
    "configs, error, match",
    [
        ([{"nlpFeatureConfig": config("x")["nlpFeatureConfig"]}], KeyError, "colName"),
        ([config("review", nGram=[])], ValueError, "empty"),
        ([config("review"), config("x")], KeyError, "x"),  # configured column missing from the frame
        ([config("review")], ValueError, "^TextExtractionTransformer: the column 'review' gives no term to learn "
                                         "from: its texts hold no word"),  # only stop words
    ],
)
def test_fit_failures(T, configs, error, match):
    X = frame() if "no term" not in match else pd.DataFrame({"review": ["the", "and a"]})
    step = T(None, configs, ["review"])
    with pytest.raises(error, match=match):
        step.fit(X)
    assert step.features_to_use == ["review"]


def test_failed_build_keeps_the_previous_vectorizers(T):
    configs = [config("review")]
    step = T(None, configs, ["review"]).fit(frame())
    previous = step.vectorizer_obj
    configs.append(config("other", stripAccents="none", nlpLanguage="klingon"))
    with pytest.raises(ValueError):
        step.fit(frame())
    assert step.vectorizer_obj is previous
    assert configs[1]["nlpFeatureConfig"]["stripAccents"] is None


# ---------------------------------------------------------------------------------------
# Inverse


def test_inverse_rebuilds_known_terms(T):
    index = [30, 10, 20, 40]
    X = frame(index=index)
    step, out = fitted(T, config("review", nGram=grams(1, 2)), X=X)
    before = out.copy()
    back = step.inverse_transform(out)
    pd.testing.assert_frame_equal(out, before)
    assert list(back.columns) == ["review", "id", "score"]
    assert list(back.index) == index

    vectorizer = step.vectorizer_obj["review"]
    rows = vectorizer.inverse_transform(out[step.columns["review"]].to_numpy())
    assert back["review"].tolist() == [" ".join(r).strip() for r in rows]
    assert back.loc[10, "review"] == "big big dog cat dog dog cat"
    pd.testing.assert_frame_equal(back[["id", "score"]], X[["id", "score"]])


def test_inverse_of_a_row_without_terms_and_of_a_missing_term_column(T):
    step, _ = fitted(T, config("review"))
    out = step.transform(pd.DataFrame({"review": ["nothing known here", "cat"]}, index=[7, 3]))
    assert step.inverse_transform(out)["review"].tolist() == ["", "cat"]
    with pytest.raises(KeyError):
        step.inverse_transform(out.drop(columns="review___cat"))


def test_inverse_before_fit_is_a_copy(T):
    X = frame()
    back = T(None, [config("review")], ["review"]).inverse_transform(X)
    assert back is not X
    pd.testing.assert_frame_equal(back, X)


# ---------------------------------------------------------------------------------------
# Estimator shape and stored form


def test_constructor_and_attributes(T):
    configs = [config("review")]
    features = ["review"]
    step = T("log", configs, features)
    assert str(inspect.signature(T.__init__)) == "(self, logger, nlp_configs, input_features, input_schema=None)"
    assert step.nlp_configs is configs and step.input_features is features
    assert step.input_schema == [] and step.features_to_use == [] and step.vectorizer_obj is None
    assert step.columns == {} and step.output_schema == [] and step.input_features_from_pipeline == []
    assert T.__mro__[1].__name__ == "BaseEstimator" and T.__mro__[2].__name__ == "TransformerMixin"
    assert step.get_params() == {"logger": "log", "nlp_configs": configs, "input_features": features,
                                 "input_schema": []}
    assert clone(step).nlp_configs == configs


def test_pickled_pipeline_transforms_alike(T):
    step = T(None, [config("review", nlpLanguage="portuguese", nlpFeatureExtractionMethod="tfidf")], ["review"])
    pipe = Pipeline([("word_mining", step)]).fit(frame())
    restored = pickle.loads(pickle.dumps(pipe))
    again = restored.named_steps["word_mining"]
    assert type(again) is T
    assert again.nlp_configs == step.nlp_configs and again.columns == step.columns
    new = pd.DataFrame({"id": [9], "review": ["Uma casa de leite"], "score": [0.0]}, index=[5])
    pd.testing.assert_frame_equal(restored.transform(new), pipe.transform(new))
    pd.testing.assert_frame_equal(again.inverse_transform(restored.transform(new)),
                                  step.inverse_transform(pipe.transform(new)))


# ---------------------------------------------------------------------------------------
# The corpus check when the module loads (in a fresh interpreter each time)

LOAD = """
import sys, nltk
nltk.data.path[:] = [sys.argv[1]]
calls = []
def download(*args, **kwargs):
    calls.append((args, kwargs))
    if sys.argv[2] == "fail":
        raise OSError("no network")
    return False
nltk.download = download
try:
    import orvalis.word_mining
except ImportError as error:
    print("load failed:", error.__cause__)
print(calls)
"""


@pytest.mark.parametrize(
    "corpus, mode, expected",
    [
        (True, "ok", "[]"),
        (False, "ok", "[(('stopwords',), {})]"),
        (False, "fail", "load failed: no network\n[(('stopwords',), {})]"),
    ],
)
def test_corpus_check_at_load(tmp_path, corpus, mode, expected):
    folder = write_corpus(tmp_path / "data") if corpus else tmp_path
    env = dict(os.environ, NLTK_DATA=str(folder))
    done = subprocess.run([sys.executable, "-c", LOAD, str(folder), mode], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected
