"""Text steps on columns that hold no texts: a free-text column nobody filled in (read as
float64, all missing) is left as it is, a column of numbers, booleans or dates is refused in
words naming the step, the column and its dtype, and a refusal leaves the caller's frame as
it was."""
import importlib
import logging

import numpy as np
import pandas as pd
import pytest
from plotly.data import election

from orvalis.word_mining import TextExtractionTransformer

LOG = logging.getLogger("tests.text_columns")
TextCleaning = importlib.import_module("ov_core.information_extraction.transformers.text_cleaning").TextCleaning
RuleBasedMatcher = importlib.import_module(
    "ov_core.information_extraction.transformers.rule_based_matcher").RuleBasedMatcher


@pytest.fixture
def ballots():
    """The election districts with a free-text comment column nobody filled in."""
    frame = election()
    frame["comment"] = np.nan
    return frame


def cleaned_alone(frame, column):
    return TextCleaning(LOG, [column]).transform(frame[[column]].copy())[column]


def test_an_empty_free_text_column_stays_empty_and_the_others_are_cleaned(ballots):
    before = ballots.copy()
    out = TextCleaning(LOG, ["district", "comment"]).transform(ballots)
    assert out["comment"].dtype == np.float64 and out["comment"].isna().all()
    pd.testing.assert_series_equal(out["district"], cleaned_alone(before, "district"))
    assert out.loc[0, "district"] == "101 bois de liesse"      # "101-Bois-de-Liesse"
    pd.testing.assert_frame_equal(out.drop(columns=["district"]), before.drop(columns=["district"]))


@pytest.mark.parametrize("empty", [
    pd.Series([np.nan] * 3, dtype="float64"),
    pd.Series([None] * 3, dtype="object"),
    pd.Series([pd.NaT] * 3, dtype="datetime64[ns]"),
    pd.Series([pd.NA] * 3, dtype="string"),
    pd.Series([pd.NA] * 3, dtype="Int64"),
], ids=lambda s: str(s.dtype))
def test_all_missing_columns_of_any_dtype_are_left_as_they_are(empty):
    frame = pd.DataFrame({"t": ["A-b", "C.d", None], "e": empty})
    out = TextCleaning(LOG, ["t", "e"]).transform(frame)
    assert out["t"].tolist()[:2] == ["a b", "c d"]
    pd.testing.assert_series_equal(out["e"], empty, check_names=False)


@pytest.mark.parametrize("text", [
    pd.Series(["Hello, World!", None, "A--B"], dtype="object"),
    pd.Series(["Hello, World!", pd.NA, "A--B"], dtype="string"),
    pd.Series(["Hello, World!", None, "A--B"], dtype="category"),
], ids=["object", "string", "category"])
def test_every_kind_of_text_column_is_cleaned(text):
    out = TextCleaning(LOG, ["t"]).transform(pd.DataFrame({"t": text}))["t"]
    assert [out[0], out[2]] == ["hello world", "a b"] and pd.isna(out[1])
    assert out.dtype.name == text.dtype.name


@pytest.mark.parametrize("values, dtype", [
    (pd.to_datetime(["2021-01-01", None, "2021-03-01"]), "datetime64[ns]"),
    ([1.5, np.nan, 2.0], "float64"),
    ([1, 2, 3], "int64"),
    ([True, False, True], "bool"),
    (pd.Categorical([1, 2, 1]), "category"),
], ids=["dates", "float", "int", "bool", "number-categories"])
def test_a_column_without_texts_is_refused_before_anything_is_changed(ballots, values, dtype):
    ballots = ballots.iloc[:3].copy()
    ballots["when"] = values
    before = ballots.copy()
    with pytest.raises(ValueError) as info:
        TextCleaning(LOG, ["district", "comment", "when"]).transform(ballots)
    assert str(info.value) == (f"TextCleaning: the column 'when' holds values of type {dtype}, not texts; "
                               "only text columns can be cleaned")
    pd.testing.assert_frame_equal(ballots, before)


def test_every_refused_column_is_named(ballots):
    ballots["when"] = pd.Timestamp("2021-01-01")
    before = ballots.copy()
    with pytest.raises(ValueError, match=r"^TextCleaning: the columns 'total' \(int64\) and 'when' "
                                         r"\(datetime64\[ns\]\) hold no texts; only text columns can be cleaned$"):
        TextCleaning(LOG, ["district", "total", "when"]).transform(ballots)
    pd.testing.assert_frame_equal(ballots, before)


def test_a_pattern_that_fails_adds_no_flag_column(ballots):
    before = ballots.copy()
    step = RuleBasedMatcher(LOG, column="district", patterns={"saint": "(?i)saint", "broken": "(unclosed"})
    with pytest.raises(Exception):
        step.transform(ballots)
    pd.testing.assert_frame_equal(ballots, before)


def nlp(column):
    return {"colName": column, "nlpFeatureConfig": {
        "nGram": [{"name": "Unigram", "value": 1}], "stripAccents": "none", "nlpLanguage": "english",
        "nlpFeatureExtractionMethod": "countvectorizer", "nFeatureCount": 20, "decodeError": "strict"}}


def test_text_vectors_of_an_empty_free_text_column_are_zeros(ballots):
    step = TextExtractionTransformer(LOG, [nlp("district"), nlp("comment")], ["district", "comment"])
    filled = ballots.assign(comment=np.where(np.arange(len(ballots)) % 2 == 0, "recount asked", "no remark"))
    step.fit(filled)
    out = step.transform(ballots)
    terms = step.columns["comment"]
    assert terms == ["comment___asked", "comment___recount", "comment___remark"]
    assert (out[terms] == 0).all().all()
    assert out[step.columns["district"]].to_numpy().sum() > 0


@pytest.mark.parametrize("method", ["fit", "transform"])
def test_text_vectors_refuse_a_column_of_numbers_in_words(ballots, method):
    step = TextExtractionTransformer(LOG, [nlp("district"), nlp("total")], ["district", "total"])
    if method == "transform":
        step.fit(ballots.assign(total=ballots["total"].astype(str)))
    with pytest.raises(ValueError) as info:
        getattr(step, method)(ballots)
    assert str(info.value) == ("TextExtractionTransformer: the column 'total' holds values of type int64, not texts; "
                               "only text columns can be turned into term columns")


# ---------------------------------------------------------------------------------------
# Every column kind a frame can hold


def extraction_steps(tmp_path):
    """The five steps that add columns from one text column, each built for the column 't'."""
    lexicon = tmp_path / "lexicon.tsv"
    lexicon.write_text("good\t2\nawful\t-4\n")
    vectors = tmp_path / "vectors.txt"
    vectors.write_text("good 1 0\nfood 0 1\n")
    module = "ov_core.information_extraction.transformers."
    return {
        "summary": importlib.import_module(module + "text_summarization").TextSummarization(LOG, "t"),
        "tagger": importlib.import_module(module + "text_tagger").TextTagger(LOG, "t", {"food": ["food"]}),
        "matcher": RuleBasedMatcher(LOG, "t", {"good": "(?i)good"}),
        "sentiment": importlib.import_module(module + "sentiment_analyzer").SentimentAnalyzer(LOG, "t", str(lexicon)),
        "embedder": importlib.import_module(module + "word_embedder").WordEmbedder(LOG, "t", str(vectors)),
    }


@pytest.mark.parametrize("column", [
    pd.Series(["Good food. Then more", None, "awful"], dtype="category"),
    pd.Series(["Good food. Then more", None, "awful"], dtype="string"),
    pd.Series([pd.NA] * 3, dtype="Int64"),
    pd.Series([pd.NA] * 3, dtype="Float64"),
    pd.Series([pd.NA] * 3, dtype="boolean"),
    pd.Series([None] * 3, dtype="category"),
    pd.Series([np.nan] * 3, dtype="float64"),
], ids=["text-categories", "string", "Int64", "Float64", "boolean", "empty-category", "float64"])
@pytest.mark.parametrize("name", ["summary", "tagger", "matcher", "sentiment", "embedder"])
def test_extraction_steps_read_any_column_kind_as_its_texts(tmp_path, column, name):
    column = column.set_axis([5, 5, 7])
    frame = pd.DataFrame({"t": column, "k": [1, 2, 3]})
    as_objects = frame.assign(t=column.astype(object).where(column.notna(), None))
    step = extraction_steps(tmp_path)[name]
    out = step.fit(frame).transform(frame.copy())
    expected = step.fit(as_objects).transform(as_objects.copy())
    added = [c for c in expected.columns if c not in frame.columns]
    assert added and list(out.columns) == list(expected.columns)
    pd.testing.assert_frame_equal(out[added], expected[added])
    pd.testing.assert_series_equal(out["t"], column, check_names=False)


# ---------------------------------------------------------------------------------------
# TextCleaning: what a text column is, and how the columns are named


@pytest.mark.parametrize("values, dtype", [
    (pd.period_range("2021-01", periods=3, freq="M"), "period[M]"),
    (pd.IntervalIndex.from_breaks([0, 1, 2, 3]), "interval[int64, right]"),
    (pd.to_timedelta([1, None, 3], unit="D"), "timedelta64[ns]"),
    (pd.array([1, None, 3], dtype="Int64"), "Int64"),
], ids=["period", "interval", "duration", "Int64"])
def test_periods_intervals_and_other_kinds_are_refused_as_dates_are(ballots, values, dtype):
    ballots = ballots.iloc[:3].copy()
    ballots["when"] = values
    before = ballots.copy()
    with pytest.raises(ValueError) as info:
        TextCleaning(LOG, ["district", "when"]).transform(ballots)
    assert str(info.value) == (f"TextCleaning: the column 'when' holds values of type {dtype}, not texts; "
                               "only text columns can be cleaned")
    pd.testing.assert_frame_equal(ballots, before)


def test_an_ordered_category_keeps_its_order():
    sizes = pd.Categorical(["Big!", "small", None, "big", "Med."],
                           categories=["small", "Med.", "Big!", "big", "Huge"], ordered=True)
    out = TextCleaning(LOG, ["size"]).transform(pd.DataFrame({"size": sizes}))["size"]
    # "Big!" and "big" clean to one text, which keeps the place of the first; unused ones stay.
    assert out.dtype == pd.CategoricalDtype(["small", "med", "big", "huge"], ordered=True)
    assert out.tolist()[:2] == ["big", "small"] and pd.isna(out[2]) and out.tolist()[3:] == ["big", "med"]
    assert (out < "big").tolist() == [False, True, False, False, True]


def test_without_columns_every_text_column_is_cleaned(ballots):
    frame = ballots.iloc[:3][["district", "winner", "total"]].copy()
    frame["winner"] = frame["winner"].astype("string")
    frame["result"] = pd.Series(["Coderre-Plurality", None, "Joly-Majority"], dtype="category")
    frame["month"] = pd.period_range("2013-11", periods=3, freq="M")
    before = frame.copy()
    out = TextCleaning(LOG).transform(frame)
    for name in ["district", "winner", "result"]:
        pd.testing.assert_series_equal(out[name], cleaned_alone(before, name))
        assert out[name].dtype.name == before[name].dtype.name
    assert out["result"].tolist()[0] == "coderre plurality"
    pd.testing.assert_frame_equal(out[["total", "month"]], before[["total", "month"]])


def test_columns_given_as_one_name_and_a_name_the_data_lack(ballots):
    before = ballots.copy()
    out = TextCleaning(LOG, "district").transform(ballots.copy())
    pd.testing.assert_series_equal(out["district"], cleaned_alone(before, "district"))
    pd.testing.assert_frame_equal(out.drop(columns="district"), before.drop(columns="district"))
    for columns, text in [
        (["district", "nope"], "TextCleaning: the column 'nope' named in 'columns' is not in the data"),
        (["nope", "x" * 5000], "TextCleaning: the columns 'nope' and '" + "x" * 56 + "... named in 'columns' "
                               "are not in the data"),
    ]:
        with pytest.raises(KeyError) as info:
            TextCleaning(LOG, columns).transform(ballots)
        assert info.value.args[0] == text
        pd.testing.assert_frame_equal(ballots, before)


def test_text_vectors_of_a_column_without_any_text_are_refused_at_fit_in_words(ballots):
    step = TextExtractionTransformer(LOG, [nlp("district"), nlp("comment")], ["district", "comment"])
    with pytest.raises(ValueError) as info:
        step.fit(ballots)
    assert str(info.value) == ("TextExtractionTransformer: the column 'comment' gives no term to learn from: all "
                               "its values are missing or empty. Fit the step on rows where it holds texts.")
    only_stop_words = ballots.assign(comment="the and of")
    with pytest.raises(ValueError, match="^TextExtractionTransformer: the column 'comment' gives no term to learn "
                                         "from: its texts hold no word the vectorizer counts"):
        step.fit(only_stop_words)
