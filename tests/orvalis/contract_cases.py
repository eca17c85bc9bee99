"""Every transformer of `orvalis` and `ov_core` with typical settings, on tips and
breast-cancer columns: the table that the estimator-contract tests run over.

A case builds its transformer from an `env` (see `Env`: a folder for the files some steps
read, the PostgreSQL server for the SQL source step) and gives a fresh frame on every call
of `frame()`; `changes` are settings given to `set_params`, each a function returning new
objects, so that no two transformers share a configuration object.
"""
from __future__ import annotations

import importlib
import logging
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np
import pandas as pd
import plotly.data
from sklearn.datasets import load_breast_cancer

LOG = logging.getLogger("test.contract")


def _load(module: str, name: str):
    return getattr(importlib.import_module(module), name)


# --- frames -------------------------------------------------------------------------------

_TIPS = plotly.data.tips()
_CANCER = load_breast_cancer(as_frame=True).frame


def tips() -> pd.DataFrame:
    return _TIPS.copy()


def cancer() -> pd.DataFrame:
    return _CANCER.copy()


def tips_with_gaps() -> pd.DataFrame:
    frame = tips()
    frame.loc[frame.index % 7 == 3, "total_bill"] = np.nan
    frame.loc[frame.index % 11 == 5, "sex"] = None
    return frame


def tips_with_dates() -> pd.DataFrame:
    frame = tips()
    frame["d"] = pd.date_range("2021-01-30", periods=len(frame), freq="D")
    frame["e"] = pd.date_range("2021-03-01 06:00", periods=len(frame), freq="7h")
    return frame


def tips_by_time() -> pd.DataFrame:
    frame = tips()[["total_bill", "tip", "size"]].astype("float64")
    frame.index = pd.date_range("2021-01-01", periods=len(frame), freq="D")
    return frame


def tips_by_series() -> pd.DataFrame:
    """Rows labelled (row, day, time): the series ids as index levels 1 and 2."""
    return tips().set_index(["day", "time"], append=True)[["total_bill", "tip"]]


def tips_with_notes() -> pd.DataFrame:
    frame = tips()
    frame["note"] = (frame["sex"] + " guest, good " + frame["day"] + " " + frame["time"].str.lower()
                     + ". Smoker: " + frame["smoker"] + "? Great food.")
    return frame


# --- settings ----------------------------------------------------------------------------

def impute_table(*rows):
    """Strategy table from (colName, dataType, imputationStrategy) rows."""
    return pd.DataFrame([{"colName": n, "dataType": t, "missing": 0, "imputationStrategy": s}
                         for n, t, s in rows])


def group_strategies(*rows):
    """Per-group strategy table from (colName, customVarType, imputationStrategy) rows."""
    return pd.DataFrame(rows, columns=["colName", "customVarType", "imputationStrategy"])


def text_config(column, count=100):
    return {"colName": column, "nlpFeatureConfig": {
        "nGram": [{"name": "Unigram", "value": 1}], "stripAccents": "none", "nlpLanguage": "english",
        "nlpFeatureExtractionMethod": "countvectorizer", "nFeatureCount": count, "decodeError": "strict"}}


def sql_record(server, query):
    return {"task_type": "postgresql", "server": server.host, "port": server.port,
            "database": server.database, "username": server.user, "password": server.password,
            "query": query, "parent": None, "encoding_codec": "utf-8"}


SQL_TABLE = "contract_tips"
SQL_QUERY = f"SELECT total_bill, tip, sex, day FROM {SQL_TABLE} ORDER BY id"

NOTEBOOK_BODY = "\n".join([
    "import pandas as pd",
    "import scrapbook as sb",
    "bills = pd.read_pickle(first)",
    "out = pd.DataFrame({'rate': bills['Tip'] / bills['Bill'], 'bill': bills['Bill']})",
    "sb.glue('output_df', out)",
])


def notebook_schema(*rows):
    return pd.DataFrame(rows, columns=["param_name", "colName", "dataType", "originalColName"])


@dataclass
class Env:
    """What some cases need besides their settings: `folder` for the files they read
    (lexicons, vectors, notebooks) and `sql_server()`, the PostgreSQL server holding the
    tips rows in SQL_TABLE."""
    folder: Any
    sql_server: Callable[[], Any]


@dataclass(frozen=True)
class Case:
    name: str
    make: Callable[[Env], Any]
    frame: Callable[[], pd.DataFrame]
    changes: dict[str, Callable[[Env], dict]] = field(default_factory=dict)
    needs_sql: bool = False
    notebook: bool = False


def _ie(module, name):
    return _load("ov_core.information_extraction.transformers." + module, name)


def _lexicon(env, name="lexicon.tsv", text="good\t2\ngreat\t3\nsmoker\t-1\n"):
    path = env.folder / name
    path.write_text(text)
    return str(path)


def _vectors(env, name="vectors.txt", text="good 1 0\nfood 0 1\nguest 2 2\n"):
    path = env.folder / name
    path.write_text(text)
    return str(path)


def _notebook(env):
    from tests.orvalis.test_cell_runner import write_notebook

    path = env.folder / "bills.ipynb"
    if not path.exists():
        write_notebook(path, NOTEBOOK_BODY)
    return str(path)


CASES = [
    Case("log", lambda env: _load("orvalis.skew_damping", "LogTransformation")(
        {"scalarValue": 1, "logTransformationColumns": ["mean"]}), cancer,
        {"shift": lambda env: {"skew_damping_obj": {"scalarValue": 100, "logTransformationColumns": ["mean"]}},
         "columns": lambda env: {"skew_damping_obj": {"scalarValue": 1, "logTransformationColumns": ["error"]}}}),
    Case("scaling", lambda env: _load("orvalis.magnitude_scaling", "NumericalTransformation")(
        None, ["mean radius", "mean texture", "worst area"]), cancer,
        {"method": lambda env: {"method": "minmax_scaler"},
         "features": lambda env: {"features": ["mean area"]}}),
    Case("scaling_default", lambda env: _load("orvalis.magnitude_scaling", "NumericalTransformation")(),
         cancer, {"method": lambda env: {"method": "robust_scaler"}}),
    Case("groupwise", lambda env: _load("orvalis.segment_apply", "GroupWiseTransformer")(
        ["day"], _load("orvalis.magnitude_scaling", "NumericalTransformation")(None, ["total_bill", "tip"])),
        tips_by_series,
        {"ids": lambda env: {"timeseries_ids": ["day", "time"]},
         "template": lambda env: {"transformer_class__method": "robust_scaler"}}),
    Case("encoder", lambda env: _load("orvalis.level_coding", "CategoricalEncoderTransformer")(
        LOG, {"binary": ["sex", "day"]}, []), tips,
        {"groups": lambda env: {"cat_obj_ui": {"onehot": ["sex"]}},
         "ordinal": lambda env: {"cat_obj_ui": {"ordinal": ["day"], "onehot": ["time"]},
                                 "ordinal_mapping": [{"col": "day", "mapping": {
                                     "Thur": 1, "Fri": 2, "Sat": 3, "Sun": 4}}]}}),
    Case("imputer", lambda env: _load("orvalis.imputer", "Imputer")(impute_table(
        ("total_bill", "Decimal", "mean"), ("sex", "Categorical", "mode"))), tips_with_gaps,
        {"strategies": lambda env: {"impute_strategies": impute_table(
            ("total_bill", "Decimal", "median"), ("sex", "Categorical", "delete"),
            ("tip", "Decimal", "mean"))}}),
    Case("group_imputer", lambda env: _load("orvalis.column_fill", "FeatureWiseImputation")(
        LOG, group_strategies(("day", "Categorical", "mode"), ("total_bill", "Decimal", "mean"),
                              ("sex", "Categorical", "mode")), "day"), tips_with_gaps,
        {"strategies": lambda env: {"strategies": group_strategies(
            ("day", "Categorical", "mode"), ("total_bill", "Decimal", "median"),
            ("sex", "Categorical", "mode"))}}),
    Case("outliers", lambda env: _load("orvalis.tail_clip", "OutlierHandling")(
        LOG, "Factor Method", "Mean", {}, ["mean radius", "mean area"]), cancer,
        {"handling": lambda env: {"handling_method": "Median"},
         "features": lambda env: {"numeric_features": ["worst area"]}}),
    Case("outliers_default", lambda env: _load("orvalis.tail_clip", "OutlierHandling")(LOG), cancer,
         {"detection": lambda env: {"detection_method": "Inter-Quartile Range", "handling_method": "Upper bound"}}),
    Case("resampling", lambda env: _load("orvalis.resampling", "ResamplingTransformer")(
        LOG, {"aggregationFunction": "mean", "resamplingMethod": "W"}, None), tips_by_time,
        {"rule": lambda env: {"resampling_obj": {"aggregationFunction": "sum", "resamplingMethod": "M"}}}),
    Case("dates", lambda env: _load("orvalis.calendar_parts", "DateTransformer")(
        LOG, {"featureNames": ["d"]}, {"d": ["year", "month_name", "day_name"]}), tips_with_dates,
        {"columns": lambda env: {"date_obj": {"featureNames": ["d", "e"]}},
         "parts": lambda env: {"date_obj": {"featureNames": ["d", "e"]},
                               "date_component": {"e": ["hour", "day_name"], "d": ["quarter"]}}}),
    Case("dates_default", lambda env: _load("orvalis.calendar_parts", "DateTransformer")(
        LOG, {"featureNames": ["d"]}), tips_with_dates,
        {"parts": lambda env: {"date_component": {"d": ["year"], "x": ["day"]}}}),
    Case("stationarity", lambda env: _load("orvalis.trend_removal", "StationaryTransformation")(
        {"stationaryMethod": "differencing", "period": 1, "scalar": 1, "stationaryColumns": ["total_bill"]}),
        tips_by_time,
        {"method": lambda env: {"stationarity_obj": {"stationaryMethod": "skew_damping", "period": 2,
                                                      "scalar": 5, "stationaryColumns": ["tip"]}}}),
    Case("text_vectors", lambda env: _load("orvalis.word_mining", "TextExtractionTransformer")(
        LOG, [text_config("note")], ["note"], pd.DataFrame({"colName": ["note", "day"],
                                                             "dataType": ["Text", "Categorical"]})),
        tips_with_notes,
        {"count": lambda env: {"nlp_configs": [text_config("note", count=3)]},
         "no_schema": lambda env: {"input_schema": None}}),
    Case("replacement", lambda env: _load("orvalis.text_swap", "StringReplacementTransformer")(
        LOG, [{"featureName": "day", "fromText": "Sun", "toText": "Sunday"}]), tips,
        {"rules": lambda env: {"string_obj": [{"featureName": "time", "fromText": "Dinner", "toText": "D"}]}}),
    Case("generated", lambda env: _load("orvalis.combo_maker", "AutoGenerateTransformer")(
        LOG, {"taskType": "multiply", "featureNames": ["total_bill", "tip", "size"]}), tips,
        {"kind": lambda env: {"feature_obj": {"taskType": "addition", "featureNames": ["total_bill", "tip"]}},
         "power": lambda env: {"feature_obj": {"taskType": "power", "featureNames": ["tip"], "exponent": 2}}}),
    Case("row_filter", lambda env: _load("orvalis.row_gate", "ConditionalFiltering")(
        LOG, [{"method": "greaterThan", "featureName": "total_bill", "dataType": "Decimal", "value": "20"}]),
        tips,
        {"conditions": lambda env: {"cf_config": [
            {"method": "equalClass", "featureName": "day", "dataType": "Categorical", "value": "Sun"}]}}),
    Case("sql", lambda env: _load("orvalis.query_load", "SqlTransformer")(
        LOG, sql_record(env.sql_server(), SQL_QUERY)), tips,
        {"query": lambda env: {"sql_object": sql_record(
            env.sql_server(), f"SELECT tip, size FROM {SQL_TABLE} WHERE size > 2 ORDER BY id")}},
        needs_sql=True),
    Case("notebook", lambda env: _load("orvalis.cell_runner", "NotebookExecutor")(
        LOG, notebook_schema(("first", "total_bill", "Decimal", "Bill"), ("first", "tip", "Decimal", "Tip")),
        "final.pkl", _notebook(env), "bills_out.ipynb", "execute_notebook", "user-1", "project-1"), tips,
        {"schema": lambda env: {"input_schema": notebook_schema(
            ("first", "tip", "Decimal", "Bill"), ("first", "total_bill", "Decimal", "Tip"))},
         "task": lambda env: {"task": "register_notebook", "output_notebook_file_path": "bills_run.ipynb"}},
        notebook=True),
    # ov_core
    Case("schema", lambda env: _load("ov_core.tabular_data.transformers.build_schema", "DataFrameSchema")(LOG),
         tips, {"logger": lambda env: {"logger": logging.getLogger("test.contract.other")}}),
    Case("merge", lambda env: _load("ov_core.tabular_data.transformers.merge_transformation",
                                    "MergeTransformation")(
        LOG, pd.DataFrame({"day": ["Sat", "Sun", "Fri"], "weekend": [True, True, False]}), "day"), tips,
        {"how": lambda env: {"how": "inner"}}),
    Case("types", lambda env: _load("ov_core.tabular_data.transformers.type_transformer", "TypeTransformer")(
        LOG, pd.DataFrame({"colName": ["size", "tip"], "dataType": ["Decimal", "Decimal"]})), tips,
        {"schema": lambda env: {"input_schema": pd.DataFrame({"colName": ["size"], "dataType": ["Text"]})}}),
    Case("text_cleaning", lambda env: _ie("text_cleaning", "TextCleaning")(None, columns=["note"]),
         tips_with_notes, {"columns": lambda env: {"columns": ["day", "note"]}}),
    Case("rule_matcher", lambda env: _ie("rule_based_matcher", "RuleBasedMatcher")(
        None, column="note", patterns={"praise": r"(?i)good|great", "question": r"\?"}), tips_with_notes,
        {"patterns": lambda env: {"patterns": {"weekend": r"Sat|Sun"}}}),
    Case("tagger", lambda env: _ie("text_tagger", "TextTagger")(
        None, column="note", tags={"food": ["food"], "evening": ["dinner"]}), tips_with_notes,
        {"tags": lambda env: {"tags": {"smoker": ["yes"]}}}),
    Case("summary", lambda env: _ie("text_summarization", "TextSummarization")(
        None, column="note", max_sentences=2), tips_with_notes,
        {"sentences": lambda env: {"max_sentences": 1}}),
    Case("sentiment", lambda env: _ie("sentiment_analyzer", "SentimentAnalyzer")(
        None, column="note", model_path=_lexicon(env)), tips_with_notes,
        {"lexicon": lambda env: {"model_path": _lexicon(env, "other.tsv", "food\t4\nno\t-2\n")}}),
    Case("embedder", lambda env: _ie("word_embedder", "WordEmbedder")(
        None, column="note", model_path=_vectors(env)), tips_with_notes,
        {"vectors": lambda env: {"model_path": _vectors(env, "other.txt", "great 3 1\n")}}),
]
