"""A setting that names a column the data lack, or a word the step cannot read, is refused
with the step, the setting and the value in words (the value cut short), in place of the
data-frame library's bare KeyError 'nope' or "Invalid frequency: XYZ"."""
import importlib
import logging

import pandas as pd
import pytest

from orvalis.calendar_parts import DateTransformer
from orvalis.column_fill import FeatureWiseImputation
from orvalis.imputer import Imputer
from orvalis.link_parts import URLExtraction
from orvalis.magnitude_scaling import NumericalTransformation
from orvalis.resampling import ResamplingTransformer
from orvalis.row_gate import ConditionalFiltering
from orvalis.tail_clip import OutlierHandling
from orvalis.time_order import compute_index
from orvalis.word_mining import TextExtractionTransformer

from tests.orvalis import contract_cases as cc

LOG = logging.getLogger("tests.setting_errors")
LONG = "n" * 5000


def shown(name):
    """A name as the messages quote it: its repr, cut to 60 characters with "..."."""
    text = repr(name)
    return text if len(text) <= 60 else text[:57] + "..."


def ie(module, name):
    return getattr(importlib.import_module("ov_core.information_extraction.transformers." + module), name)


def tips_with_url():
    return cc.tips().assign(site="https://www.example.com/menu")


# (step, setting, data, call with the missing name)
MISSING_COLUMN = [
    ("Imputer", "colName", cc.tips, lambda n: Imputer(cc.impute_table((n, "Decimal", "mean"))).fit),
    ("FeatureWiseImputation", "colName", cc.tips, lambda n: FeatureWiseImputation(
        LOG, cc.group_strategies(("day", "Categorical", "mode"), (n, "Decimal", "mean")), "day").fit),
    ("FeatureWiseImputation", "impute_by", cc.tips, lambda n: FeatureWiseImputation(
        LOG, cc.group_strategies(("tip", "Decimal", "mean")), n).fit),
    ("OutlierHandling", "numeric_features", cc.tips, lambda n: OutlierHandling(LOG, numeric_features=["tip", n]).fit),
    ("ResamplingTransformer", "timeseries_ids", cc.tips_by_time, lambda n: ResamplingTransformer(
        LOG, {"aggregationFunction": "mean", "resamplingMethod": "W"}, [n]).fit_transform),
    ("DateTransformer", "featureNames", cc.tips_with_dates, lambda n: DateTransformer(
        LOG, {"featureNames": ["d", n]}, {"d": ["year"], n: ["year"]}).fit_transform),
    ("DateTransformer", "featureNames", cc.tips_with_dates, lambda n: DateTransformer(
        LOG, {"featureNames": ["d", n]}, {"d": ["year"]}).fit_transform),
    ("compute_index", "index_column", cc.tips_with_dates, lambda n: lambda X: compute_index(X, n, "D")),
    ("URLExtraction", "input_features", tips_with_url, lambda n: lambda X: URLExtraction(X, ["site", n])),
    ("ConditionalFiltering", "featureName", cc.tips, lambda n: ConditionalFiltering(
        LOG, [{"method": "greaterThan", "featureName": n, "dataType": "Decimal", "value": 1}]).fit_transform),
    ("NumericalTransformation", "features", cc.tips, lambda n: NumericalTransformation(
        None, ["tip", n], "standard_scaler").fit),
    ("TextExtractionTransformer", "colName", cc.tips_with_notes, lambda n: TextExtractionTransformer(
        LOG, [cc.text_config("note"), cc.text_config(n)], ["note"]).fit),
    ("TextSummarization", "column", cc.tips_with_notes, lambda n: ie("text_summarization", "TextSummarization")(
        LOG, n).fit_transform),
    ("TextTagger", "column", cc.tips_with_notes, lambda n: ie("text_tagger", "TextTagger")(
        LOG, n, {"food": ["food"]}).fit_transform),
    ("RuleBasedMatcher", "column", cc.tips_with_notes, lambda n: ie("rule_based_matcher", "RuleBasedMatcher")(
        LOG, n, {"good": "good"}).fit_transform),
    ("TextCleaning", "columns", cc.tips_with_notes, lambda n: ie("text_cleaning", "TextCleaning")(
        LOG, ["note", n]).fit_transform),
    ("DataFrameSchema", "colName", cc.tips, lambda n: lambda X: importlib.import_module(
        "ov_core.tabular_data.transformers.build_schema").DataFrameSchema(LOG).format_data_by_schema(
        X, pd.DataFrame({"colName": ["tip", n], "dataType": ["Decimal", "Decimal"]}))),
    ("MergeTransformation", "on", cc.tips, lambda n: importlib.import_module(
        "ov_core.tabular_data.transformers.merge_transformation").MergeTransformation(
        LOG, pd.DataFrame({n: ["Sat"], "weekend": [True]}), n).fit_transform),
]


@pytest.mark.parametrize("name", ["nope", LONG], ids=["short", "5000-characters"])
@pytest.mark.parametrize("step, setting, data, call", MISSING_COLUMN,
                         ids=[f"{c[0]}-{c[1]}-{i}" for i, c in enumerate(MISSING_COLUMN)])
def test_a_column_the_data_lack_is_named_with_its_step_and_setting(step, setting, data, call, name):
    X = data()
    with pytest.raises(KeyError) as info:
        call(name)(X)
    assert info.value.args[0] == f"{step}: the column {shown(name)} named in {setting!r} is not in the data"


@pytest.mark.parametrize("call, text", [
    (lambda: FeatureWiseImputation(LOG, cc.group_strategies(("tip", "Decimal", "mean")), "day").fit(cc.tips()),
     "FeatureWiseImputation: the group column 'day' named in 'impute_by' has no row in the strategy table"),
    (lambda: OutlierHandling(LOG, "Inter-Quartile Range", "Custom", {"tip": 1.0}, ["tip", "size"]).fit_transform(
        cc.tips()),
     "OutlierHandling: the setting 'custom_dict' holds no value for the column 'size', whose outliers the "
     "handling 'Custom' replaces"),
    (lambda: importlib.import_module("ov_core.tabular_data.transformers.merge_transformation").MergeTransformation(
        LOG, pd.DataFrame({"weekday": ["Sat"]}), "day").fit_transform(cc.tips()),
     "MergeTransformation: the key column 'day' named in 'on' is not in 'merge_data'"),
], ids=["group-column-without-row", "custom-without-value", "key-not-in-merge-data"])
def test_settings_that_do_not_fit_together_are_named(call, text):
    with pytest.raises(KeyError) as info:
        call()
    assert info.value.args[0] == text


@pytest.mark.parametrize("word", ["XYZ", None, 5, "Q" * 5000], ids=["word", "none", "number", "5000-characters"])
def test_a_resampling_rule_that_names_no_frequency(word):
    X = cc.tips_by_time()
    before = X.copy()
    with pytest.raises(ValueError) as info:
        ResamplingTransformer(LOG, {"aggregationFunction": "mean", "resamplingMethod": word}, None).fit_transform(X)
    assert str(info.value) == (f"ResamplingTransformer: the setting 'resamplingMethod' {shown(word)} names no "
                               "frequency of the data-frame library (such as 'D', 'W', 'MS' or 'H')")
    pd.testing.assert_frame_equal(X, before)


def test_an_index_frequency_that_names_none_leaves_the_rows_in_place():
    X = cc.tips_with_dates()
    X.loc[3, "d"] = pd.NaT
    before = X.copy()
    with pytest.raises(ValueError, match=r"^compute_index: the setting 'freq' 'XYZ' names no frequency"):
        compute_index(X, "d", "XYZ")
    pd.testing.assert_frame_equal(X, before)


@pytest.mark.parametrize("call, text", [
    (lambda w: importlib.import_module("ov_core.tabular_data.transformers.merge_transformation")
     .MergeTransformation(LOG, pd.DataFrame({"day": ["Sat"], "weekend": [True]}), "day", how=w)
     .fit_transform(cc.tips()),
     "MergeTransformation: the setting 'how' {} names no join; expected 'left', 'right', 'outer', 'inner' or "
     "'cross'"),
    (lambda w: importlib.import_module("ov_core.tabular_data.transformers.build_schema").DataFrameSchema(LOG)
     .format_data_by_schema(cc.tips(), pd.DataFrame({"colName": ["tip"], "dataType": ["Decimal"], "memType": [w]})),
     "DataFrameSchema: the column 'tip' cannot be held as its memType {}: it names no data type"),
], ids=["merge-how", "schema-memType"])
@pytest.mark.parametrize("word", ["nope", "Q" * 5000], ids=["word", "5000-characters"])
def test_an_unknown_word_is_named_with_its_setting(call, text, word):
    with pytest.raises((ValueError, TypeError)) as info:
        call(word)
    assert str(info.value) == text.format(shown(word))
