"""Writes the golden files of this folder: stored objects as the platform keeps them on disk,
each with the outputs it gave when written. tests/test_golden_files.py reads them back.

Run by hand, never by the tests, from the repository root:

    .venv/bin/python tests/data/golden/make_golden.py

The files hold what earlier builds wrote; rewrite them only when a stored form or an output
changes on purpose, and say in the commit what changed for files stored in the field (see
the README, "Golden files").

Everything is deterministic: data built here from fixed random states, models with random_state 0,
Keras with a fixed random state and one thread.
"""
from __future__ import annotations

import io
import json
import logging
import os
import pickle
import pickletools
import shutil
import sys
import tempfile
import types
from contextlib import contextmanager
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
sys.path.insert(0, str(ROOT))

from tests.test_golden_files import (  # noqa: E402
    LEGACY_MODULES, PASS_PHRASE, SQL_PASSWORD, SQL_TABLE, SqlDriver, expected_path, nltk_corpus, plain_frame,
    wrapper_settings)

WORK = Path(tempfile.mkdtemp(prefix="golden-"))
os.environ["ORVALIS_CIPHER_KEY"] = PASS_PHRASE
os.environ["NLTK_DATA"] = str(nltk_corpus(WORK / "nltk_data"))
os.environ["TF_CPP_MIN_LOG_LEVEL"] = "2"
os.environ["PYTHONHASHSEED"] = "0"

import nbformat  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import tensorflow as tf  # noqa: E402
from keras.wrappers.scikit_learn import KerasClassifier, KerasRegressor  # noqa: E402
from sklearn.compose import ColumnTransformer  # noqa: E402
from sklearn.ensemble import RandomForestClassifier  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402
from sklearn.pipeline import Pipeline  # noqa: E402
from sklearn.preprocessing import FunctionTransformer  # noqa: E402
from tensorflow import keras  # noqa: E402
from xgboost import XGBClassifier  # noqa: E402

from modules.algorithms.ann import get_ann_classification_model, get_ann_regression_model  # noqa: E402
from modules.readwritedata.artifact_io import write_object  # noqa: E402
from orvalis import query_load  # noqa: E402
from orvalis.calendar_parts import DateTransformer  # noqa: E402
from orvalis.cell_runner import NotebookExecutor  # noqa: E402
from orvalis.column_fill import FeatureWiseImputation  # noqa: E402
from orvalis.combo_maker import AutoGenerateTransformer  # noqa: E402
from orvalis.imputer import Imputer  # noqa: E402
from orvalis.level_coding import CategoricalEncoderTransformer  # noqa: E402
from orvalis.link_parts import URLExtraction  # noqa: E402
from orvalis.magnitude_scaling import NumericalTransformation  # noqa: E402
from orvalis.query_load import SqlTransformer  # noqa: E402
from orvalis.resampling import ResamplingTransformer  # noqa: E402
from orvalis.row_gate import ConditionalFiltering  # noqa: E402
from orvalis.segment_apply import GroupWiseTransformer  # noqa: E402
from orvalis.skew_damping import LogTransformation  # noqa: E402
from orvalis.tail_clip import OutlierHandling  # noqa: E402
from orvalis.text_swap import StringReplacementTransformer  # noqa: E402
from orvalis.time_order import compute_index  # noqa: E402
from orvalis.trend_removal import StationaryTransformation  # noqa: E402
from orvalis.word_mining import TextExtractionTransformer  # noqa: E402
from ov_core.flow_aids import FormulatePrediction  # noqa: E402
from ov_core.information_extraction.transformers.rule_based_matcher import RuleBasedMatcher  # noqa: E402
from ov_core.information_extraction.transformers.sentiment_analyzer import SentimentAnalyzer  # noqa: E402
from ov_core.information_extraction.transformers.text_cleaning import TextCleaning  # noqa: E402
from ov_core.information_extraction.transformers.text_summarization import TextSummarization  # noqa: E402
from ov_core.information_extraction.transformers.text_tagger import TextTagger  # noqa: E402
from ov_core.information_extraction.transformers.word_embedder import WordEmbedder  # noqa: E402
from ov_core.tabular_data.transformers.build_schema import DataFrameSchema  # noqa: E402
from ov_core.tabular_data.transformers.merge_transformation import MergeTransformation  # noqa: E402
from ov_core.tabular_data.transformers.type_transformer import TypeTransformer  # noqa: E402

LOG = logging.getLogger("golden")
written: list[str] = []


def store(name: str, obj) -> None:
    """A golden object, through the object store's writer."""
    write_object(obj, str(HERE / name))
    written.append(name)


def store_output(golden: str, output: str, value) -> None:
    path = expected_path(golden, output)
    if path.suffix == ".json":
        path.write_text(json.dumps(value, indent=1) + "\n")
    else:
        with open(path, "wb") as f:
            pickle.dump(value, f)
    written.append(path.name)


def store_input(name: str, frame: pd.DataFrame) -> None:
    frame.to_pickle(HERE / name)
    written.append(name)


@contextmanager
def working_folder(folder: Path):
    here = os.getcwd()
    os.chdir(folder)
    try:
        yield
    finally:
        os.chdir(here)


# ---------------------------------------------------------------------------------------
# Data

PHRASES = ["Good food and great service.", "Awful wait. Never again?", "The meal was fine.",
           "Great coffee, good cake!", "Slow service. Cold food.", "plain visit"]
SITES = ["https://shop.example.com/a", "http://www.example.org:8080/x?b=1", "ftp://files.example.net/f",
         "example.com/path", None]


def training_frame() -> pd.DataFrame:
    rng = np.random.RandomState(0)
    n = 48
    amount = rng.uniform(1, 100, n).round(2)
    frame = pd.DataFrame(
        {
            "amount": amount,
            "qty": rng.randint(1, 9, n).astype(float),
            "price": rng.normal(50, 5, n).round(2),
            "units": rng.randint(1, 20, n).astype(str),
            "shop": rng.choice(["north", "south", "east"], n),
            "size": rng.choice(["low", "high"], n),
            "colour": rng.choice(["red", "green", "blue"], n),
            "city": rng.choice(["oslo", "rome", "lima", "kyiv", "pune"], n),
            "segment": rng.choice(["a", "b", "c"], n),
            "channel": rng.choice(["web", "phone"], n),
            "region": rng.choice(["east", "west"], n),
            "site": [SITES[i] for i in rng.randint(0, len(SITES), n)],
            "day": pd.date_range("2021-01-04 08:00", periods=n, freq="37H"),
            "review": [PHRASES[i] for i in rng.randint(0, len(PHRASES), n)],
        },
        index=np.arange(100, 100 + n),
    )
    frame.loc[frame.index % 9 == 0, "amount"] = np.nan
    frame.loc[frame.index % 7 == 0, "qty"] = np.nan
    frame.loc[frame.index[5], "price"] = 400.0
    frame["label"] = ((np.nan_to_num(amount) + rng.normal(0, 20, n)) > 50).astype(int)
    return frame


def timeseries_frame() -> pd.DataFrame:
    days = pd.date_range("2021-01-01", periods=10, freq="D")
    frame = pd.DataFrame({"when": list(days) * 2, "store": ["a"] * 10 + ["b"] * 10,
                          "sales": np.round(np.random.RandomState(0).uniform(5, 50, 20), 2)})
    return frame.sample(frac=1, random_state=0).reset_index(drop=True)


# ---------------------------------------------------------------------------------------
# Task pipeline: every step of the package on one table, behind a sealed SQL source step


def sql_source_step() -> SqlTransformer:
    rows = pd.DataFrame({"id": [1, 2, 3, 4], "region": ["north", "south", "north", "south"],
                         "amount": [10.5, 20.0, 30.25, 40.0]})
    store_input("task_pipeline.sql_source.pkl", rows)
    record = {"task_type": "postgresql", "server": "db.example.internal", "port": 5432, "database": "sales",
              "username": "analyst", "password": SQL_PASSWORD,
              "query": f"SELECT id, region, amount FROM {SQL_TABLE} ORDER BY id", "parent": None,
              "encoding_codec": "utf-8"}
    step = SqlTransformer(LOG, record)
    real_driver = query_load.psycopg2
    query_load.psycopg2 = SqlDriver(rows)
    try:
        step.fit()
    finally:
        query_load.psycopg2 = real_driver
    return step


def task_pipeline(frame: pd.DataFrame) -> None:
    X, y = frame.drop(columns="label"), frame["label"]
    typecast = TypeTransformer(LOG, input_schema=pd.DataFrame(
        {"colName": ["units", "day"], "dataType": ["Integer", "Datetime"]}))
    shops = pd.DataFrame({"shop": ["north", "south", "west"], "shop_rank": [1, 2, 3]})
    imputation = pd.DataFrame([{"colName": "amount", "dataType": "Decimal", "missing": 1,
                                "imputationStrategy": "median"}])
    group_fill = pd.DataFrame([("shop", "Categorical", "mode"), ("qty", "Decimal", "mean")],
                              columns=["colName", "customVarType", "imputationStrategy"])
    text = {"colName": "review", "nlpFeatureConfig": {
        "nGram": [{"name": "Unigram", "value": 1}, {"name": "Bigram", "value": 2}], "stripAccents": "none",
        "nlpLanguage": "english", "nlpFeatureExtractionMethod": "tfidfvectorizer", "nFeatureCount": 6,
        "decodeError": "strict"}}
    encodings = {"onehot": ["shop"], "ordinal": ["size"], "binary": ["colour"], "hashing": ["city"],
                 "target": ["segment"], "leave": ["channel"]}
    steps = [
        ("typecast", typecast),
        ("merge_data", MergeTransformation(LOG, merge_data=shops, on="shop", how="left")),
        ("imputer", Imputer(imputation)),
        ("feature_wise_imputation", FeatureWiseImputation(LOG, group_fill, "shop")),
        ("outlier_handling", OutlierHandling(LOG, "Inter-Quartile Range", "Median", numeric_features=["price"])),
        ("text_swap", StringReplacementTransformer(LOG, [{"featureName": "shop", "fromText": "east", "toText": "west"}])),
        ("url_extraction", FunctionTransformer(URLExtraction, kw_args={"input_features": ["site"]})),
        ("auto_generate", AutoGenerateTransformer(LOG, {"taskType": "addition", "featureNames": ["amount", "qty"]})),
        ("date_component_generate", DateTransformer(LOG, {"featureNames": ["day"]}, {"day": ["quarter", "month_name", "day_name", "hour"]})),
        ("text_extraction", TextExtractionTransformer(LOG, [text], ["review"])),
        ("level_coding", CategoricalEncoderTransformer(
            LOG, encodings, [{"col": "size", "mapping": {"low": 1, "high": 2}}])),
        ("skew_damping", LogTransformation({"scalarValue": 1, "logTransformationColumns": ["amount", "price"]})),
        ("feature_scaling", GroupWiseTransformer(["size"], NumericalTransformation(features=["amount_addition_qty"]))),
        ("row_gate", ConditionalFiltering(LOG, [{"method": "greaterThan", "featureName": "qty", "dataType": "Decimal",
                                                 "value": 1}])),
    ]
    rest = Pipeline(steps).fit(X.copy(), y)
    pipeline = Pipeline([("query_load", sql_source_step())] + rest.steps)
    store("task_pipeline.pkl", pipeline)

    sql = pipeline.named_steps["query_load"]
    driver = SqlDriver(pd.read_pickle(HERE / "task_pipeline.sql_source.pkl"))
    query_load.psycopg2 = driver
    store_output("task_pipeline.pkl", "sql_read", sql.transform())
    store_output("task_pipeline.pkl", "sql_connection", {k: driver.calls[0][k] for k in sorted(driver.calls[0])})
    transformed = rest.transform(X.copy())
    store_output("task_pipeline.pkl", "transformed", transformed)
    models(transformed, y)


# ---------------------------------------------------------------------------------------
# Models on the transformed rows: scikit-learn, XGBoost, a Keras network as HDF5 and one
# pickled inside its scikit-learn wrapper


def models(transformed: pd.DataFrame, y: pd.Series) -> None:
    X = transformed.select_dtypes("number").sort_index(axis=1).astype("float64")
    y = y.loc[X.index]
    store_input("model_input.pkl", X)

    forest = RandomForestClassifier(n_estimators=4, max_depth=3, random_state=0).fit(X, y)
    store("random_forest_model.sav", forest)
    store_output("random_forest_model.sav", "predictions", forest.predict(X))
    store_output("random_forest_model.sav", "probabilities", forest.predict_proba(X))

    boost = XGBClassifier(n_estimators=4, max_depth=2, random_state=0, n_jobs=1).fit(X, y)
    store("xgboost_model.sav", boost)
    store_output("xgboost_model.sav", "predictions", boost.predict(X))
    store_output("xgboost_model.sav", "probabilities", boost.predict_proba(X))

    keras.utils.set_random_seed(0)
    tf.config.threading.set_inter_op_parallelism_threads(1)
    tf.config.threading.set_intra_op_parallelism_threads(1)
    inputs = X.to_numpy()
    network = keras.Sequential([keras.layers.Input(shape=(inputs.shape[1],)),
                                keras.layers.Dense(4, activation="relu"),
                                keras.layers.Dense(1, activation="sigmoid")])
    network.compile(optimizer="adam", loss="binary_crossentropy", metrics=["accuracy"])
    network.fit(inputs, y.to_numpy(), epochs=3, verbose=0)
    store("ann_classification_model.h5", types.SimpleNamespace(model=network))
    store_output("ann_classification_model.h5", "network_outputs", network.predict(inputs, verbose=0))
    # Read back in mode "keras", the network comes inside the classifier wrapper, built from
    # the network's own settings.
    wrapper = KerasClassifier(build_fn=get_ann_classification_model, input_dimension=inputs.shape[1], output=1,
                              activation="sigmoid")
    wrapper.model = network
    store_output("ann_classification_model.h5", "wrapper_settings", wrapper_settings(wrapper))
    store_output("ann_classification_model.h5", "wrapper_probabilities", wrapper.predict_proba(inputs, verbose=0))

    regressor = KerasRegressor(build_fn=get_ann_regression_model, input_dimension=inputs.shape[1],
                               activation="linear")
    regressor.fit(inputs, X["amount"].to_numpy(), epochs=3, verbose=0)
    store("artificial_neural_network_regression_model.pkl", regressor)
    store_output("artificial_neural_network_regression_model.pkl", "predictions", regressor.predict(inputs, verbose=0))


# ---------------------------------------------------------------------------------------
# Time-series pipeline: date index, resampling and stationarity, series by series


def timeseries_pipeline() -> None:
    frame = timeseries_frame()
    store_input("timeseries_pipeline.input.pkl", frame)
    stationarity = {"stationaryMethod": "differencing", "period": 1, "scalar": 1, "stationaryColumns": ["sales"]}
    pipeline = Pipeline([
        ("compute_index", GroupWiseTransformer(
            ["store"], FunctionTransformer(compute_index, kw_args={"index_column": "when", "freq": "D"}))),
        ("resampling", GroupWiseTransformer(
            ["store"], ResamplingTransformer(None, {"aggregationFunction": "sum", "resamplingMethod": "2D"}, ["store"]))),
        ("series_index", FunctionTransformer(pd.DataFrame.set_index, kw_args={"keys": "store", "append": True})),
        ("stationarity", GroupWiseTransformer(["store"], StationaryTransformation(stationarity))),
    ])
    pipeline.fit(frame.copy())
    store("timeseries_pipeline.pkl", pipeline)
    store_output("timeseries_pipeline.pkl", "transformed", pipeline.transform(frame.copy()))


# ---------------------------------------------------------------------------------------
# Notebook step: a user's notebook run on a local kernel


NOTEBOOK = "golden_notebook.ipynb"


def notebook_pipeline() -> None:
    nb = nbformat.v4.new_notebook()
    nb.metadata["kernelspec"] = {"name": "python3", "display_name": "Python 3", "language": "python"}
    params = nbformat.v4.new_code_cell("task = None\nuid = None\npid = None\nnumbers = None\nwords = None")
    params.metadata["tags"] = ["parameters"]
    body = "\n".join([
        "import pandas as pd",
        "import scrapbook as sb",
        "a = pd.read_pickle(numbers)",
        "b = pd.read_pickle(words)",
        "out = pd.DataFrame({'total': a['Amount'] * a['Qty'], 'label': b['Label'].str.upper()})",
        "if task == 'execute_notebook':",
        "    sb.glue('output_df', out)",
    ])
    nb.cells = [params, nbformat.v4.new_code_cell(body)]
    for number, cell in enumerate(nb.cells):
        cell["id"] = f"golden-cell-{number}"  # nbformat draws random ids otherwise
    nbformat.write(nb, str(HERE / NOTEBOOK))
    written.append(NOTEBOOK)

    schema = pd.DataFrame([("numbers", "amount", "Decimal", "Amount"), ("numbers", "qty", "Integer", "Qty"),
                           ("words", "label", "Categorical", "Label")],
                          columns=["param_name", "colName", "dataType", "originalColName"])
    frame = pd.DataFrame({"amount": [1.5, 2.25, 3.0], "qty": ["2", "3", "4"], "label": ["x", "y", "z"]},
                         index=[4, 5, 6])
    store_input("notebook_pipeline.input.pkl", frame)
    step = NotebookExecutor(LOG, schema, "final.pkl", NOTEBOOK, "golden_notebook_out.ipynb",
                            "execute_notebook", "user-1", "project-1")
    pipeline = Pipeline([("cell_runner", step)])
    folder = WORK / "notebook"
    folder.mkdir()
    shutil.copy(HERE / NOTEBOOK, folder)
    with working_folder(folder):
        pipeline.fit(frame.copy())
        out = pipeline.transform(frame.copy())
    store("notebook_pipeline.pkl", pipeline)
    store_output("notebook_pipeline.pkl", "transformed", out)


# ---------------------------------------------------------------------------------------
# The core library's steps, stored under the module paths of earlier releases


def legacy_stream(obj) -> bytes:
    """A protocol 3 pickle of `obj` in which every class reference to a module of
    LEGACY_MODULES names the legacy path instead (the class name stays)."""
    data = pickle.dumps(obj, protocol=3)
    out, last, renamed = io.BytesIO(), 0, set()
    ops = list(pickletools.genops(data))
    for i, (opcode, arg, pos) in enumerate(ops):
        if opcode.name != "GLOBAL":
            continue
        module, name = arg.split(" ", 1)
        if module not in LEGACY_MODULES:
            continue
        end = ops[i + 1][2]
        out.write(data[last:pos])
        out.write(b"c" + LEGACY_MODULES[module].encode() + b"\n" + name.encode() + b"\n")
        last = end
        renamed.add(module)
    out.write(data[last:])
    missing = set(LEGACY_MODULES) - renamed
    if missing:
        raise SystemExit(f"the legacy-named pipeline does not reference {sorted(missing)}")
    return out.getvalue()


def legacy_names_pipeline() -> None:
    texts = [PHRASES[i] for i in np.random.RandomState(1).randint(0, len(PHRASES), 24)]
    frame = pd.DataFrame({"review": texts, "topic": ["food", "drink", "place"] * 8,
                          "score": [str(v) for v in range(24)]}, index=np.arange(24) * 3)
    y = pd.Series([int("good" in t.lower() or "great" in t.lower()) for t in texts], index=frame.index)
    store_input("legacy_names_pipeline.input.pkl", frame)
    folder = WORK / "text_models"
    folder.mkdir()
    (folder / "lexicon.tsv").write_text("good\t2\ngreat\t3\nawful\t-4\nslow\t-1\ncold\t-1\nfine\t1\n")
    (folder / "vectors.txt").write_text("good 1 0\nfood 0 1\nawful -1 -1\ncoffee 0.5 0.25\n")
    topics = pd.DataFrame({"topic": ["food", "drink", "place"], "topic_weight": [1.5, 0.5, 2.0]})
    numbers = ["score", "topic_weight", "review___praise", "review___question", "review___sentiment",
               "review___0", "review___1"]
    steps = [
        ("schema", DataFrameSchema(LOG)),
        ("typecast", TypeTransformer(LOG, input_schema=pd.DataFrame({"colName": ["score"], "dataType": ["Integer"]}))),
        ("merge_data", MergeTransformation(LOG, merge_data=topics, on="topic", how="left")),
        ("summary", TextSummarization(LOG, column="review", max_sentences=1)),
        ("rules", RuleBasedMatcher(LOG, column="review", patterns={"praise": r"(?i)good|great", "question": r"\?"})),
        ("tags", TextTagger(LOG, column="review", tags={"food": ["food", "meal", "cake"], "service": ["service"]})),
        ("cleaning", TextCleaning(LOG, columns=["review"])),
        ("sentiment", SentimentAnalyzer(LOG, column="review", model_path="lexicon.tsv")),
        ("embedding", WordEmbedder(LOG, column="review", model_path="vectors.txt")),
        ("numbers", ColumnTransformer([("keep", "passthrough", numbers)])),
        ("formulate_prediction", FormulatePrediction(LogisticRegression(random_state=0))),
    ]
    with working_folder(folder):
        pipeline = Pipeline(steps).fit(frame.copy(), y)
    (HERE / "legacy_names_pipeline.pkl").write_bytes(legacy_stream(pipeline))
    written.append("legacy_names_pipeline.pkl")
    store_output("legacy_names_pipeline.pkl", "transformed", pipeline[:-2].transform(frame.copy()))
    store_output("legacy_names_pipeline.pkl", "predictions", pipeline.predict(frame.copy()))
    store_output("legacy_names_pipeline.pkl", "probabilities", pipeline.predict_proba(frame.copy()))


# ---------------------------------------------------------------------------------------
# Plain stored records: the training frame and the split indexes


def frames_and_split(frame: pd.DataFrame) -> None:
    store("training_frame.pkl", frame)
    store_output("training_frame.pkl", "frame", plain_frame(frame))
    train, holdout = train_test_split(frame, test_size=0.25, random_state=0, stratify=frame["label"])
    split = {"train": train.index.tolist(), "holdout": holdout.index.tolist()}
    store("split_dict.pkl", split)
    store_output("split_dict.pkl", "indexes", split)


def main() -> None:
    frame = training_frame()
    frames_and_split(frame)
    task_pipeline(frame)
    timeseries_pipeline()
    notebook_pipeline()
    legacy_names_pipeline()
    shutil.rmtree(WORK, ignore_errors=True)
    total = sum((HERE / name).stat().st_size for name in written)
    print(f"wrote {len(written)} files, {total} bytes, in {HERE}")


if __name__ == "__main__":
    main()
