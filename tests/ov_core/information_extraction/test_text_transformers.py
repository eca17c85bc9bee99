import importlib
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

PACKAGE = "ov_core.information_extraction.transformers."


def load(module, name):
    return getattr(importlib.import_module(PACKAGE + module), name)


@pytest.fixture
def texts():
    return pd.DataFrame({"t": ["Good food, GREAT service!", None, "Awful. Never again? Sorry.", "plain"]},
                        index=[3, 3, 4, 9])


@pytest.fixture
def lexicon(tmp_path):
    path = tmp_path / "lexicon.tsv"
    path.write_text("good\t2\ngreat\t3\nawful\t-4\nSorry\t-1\n")
    return str(path)


@pytest.fixture
def vectors(tmp_path):
    path = tmp_path / "vectors.txt"
    path.write_text("good 1 0\nfood 0 1\nawful -1 -1\n")
    return str(path)


def test_text_cleaning(texts):
    step = load("text_cleaning", "TextCleaning")(None, columns=["t"])
    out = step.fit_transform(texts)
    assert out is texts
    assert out["t"].tolist()[0] == "good food great service"
    assert pd.isna(out["t"].iloc[1])
    assert out["t"].tolist()[2] == "awful never again sorry"


def test_rule_based_matcher(texts):
    step = load("rule_based_matcher", "RuleBasedMatcher")(None, column="t",
                                                          patterns={"praise": r"(?i)good|great", "question": r"\?"})
    out = step.fit_transform(texts)
    assert out["t___praise"].tolist() == [1, 0, 0, 0]
    assert out["t___question"].tolist() == [0, 0, 1, 0]


def test_text_tagger(texts):
    step = load("text_tagger", "TextTagger")(None, column="t", tags={"food": ["food", "meal"],
                                                                     "service": ["service"], "none": []})
    out = step.fit_transform(texts)
    assert out["t___tags"].tolist() == ["food, service", "", "", ""]


def test_text_summarization(texts):
    step = load("text_summarization", "TextSummarization")(None, column="t", max_sentences=2)
    out = step.fit_transform(texts)
    assert out["t___summary"].tolist()[2] == "Awful. Never again?"
    assert out["t___summary"].tolist()[3] == "plain"
    assert pd.isna(out["t___summary"].iloc[1])


def test_sentiment_analyzer(texts, lexicon):
    step = load("sentiment_analyzer", "SentimentAnalyzer")(None, column="t", model_path=lexicon)
    with pytest.raises(NotFittedError):
        step.transform(texts)
    out = step.fit(texts).transform(texts)
    # repeated row labels: scores stay with their own rows
    np.testing.assert_allclose(out["t___sentiment"], [2.5, 0.0, -2.5, 0.0])


def test_word_embedder(texts, vectors):
    step = load("word_embedder", "WordEmbedder")(None, column="t", model_path=vectors)
    out = step.fit(texts).transform(texts)
    np.testing.assert_allclose(out[["t___0", "t___1"]].to_numpy(),
                               [[0.5, 0.5], [0, 0], [-1, -1], [0, 0]])


@pytest.mark.parametrize(
    "module, name, params",
    [
        ("text_cleaning", "TextCleaning", {"columns": ["t"]}),
        ("rule_based_matcher", "RuleBasedMatcher", {"column": "t", "patterns": {"x": "o"}}),
        ("text_tagger", "TextTagger", {"column": "t", "tags": {"f": ["food"]}}),
        ("text_summarization", "TextSummarization", {"column": "t"}),
        ("sentiment_analyzer", "SentimentAnalyzer", {"column": "t", "model_path": "lexicon"}),
        ("word_embedder", "WordEmbedder", {"column": "t", "model_path": "vectors"}),
    ],
)
def test_contract_and_pickle(module, name, params, texts, lexicon, vectors):
    cls = load(module, name)
    assert cls.__module__ == PACKAGE + module
    if "model_path" in params:
        params = dict(params, model_path={"lexicon": lexicon, "vectors": vectors}[params["model_path"]])
    step = cls(None, **params)
    assert {k: step.get_params()[k] for k in params} == params and step.get_params()["logger"] is None
    assert clone(step).get_params() == step.get_params()
    expected = step.fit_transform(texts.copy())
    back = pickle.loads(pickle.dumps(step))
    assert type(back) is cls
    pd.testing.assert_frame_equal(back.transform(texts.copy()), expected)
