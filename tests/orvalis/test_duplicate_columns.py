"""Every transformer refuses a frame in which a column it reads shares its name with
another column, with one ValueError that names the step and the repeated names, before it
fills, encodes or scales anything; the frame it was given keeps its values."""
import logging

import numpy as np
import pandas as pd
import pytest
from plotly.data import tips
from sklearn.datasets import load_breast_cancer

from orvalis.calendar_parts import DateTransformer
from orvalis.cell_runner import NotebookExecutor
from orvalis.column_fill import FeatureWiseImputation
from orvalis.combo_maker import AutoGenerateTransformer
from orvalis.imputer import Imputer
from orvalis.level_coding import CategoricalEncoderTransformer
from orvalis.link_parts import URLExtraction
from orvalis.magnitude_scaling import NumericalTransformation
from orvalis.query_load import SqlTransformer
from orvalis.resampling import ResamplingTransformer
from orvalis.row_gate import ConditionalFiltering
from orvalis.segment_apply import GroupWiseTransformer
from orvalis.skew_damping import LogTransformation
from orvalis.tail_clip import OutlierHandling
from orvalis.text_swap import StringReplacementTransformer
from orvalis.time_order import compute_index
from orvalis.trend_removal import StationaryTransformation
from orvalis.word_mining import TextExtractionTransformer
from ov_core.information_extraction.transformers.rule_based_matcher import RuleBasedMatcher
from ov_core.information_extraction.transformers.sentiment_analyzer import SentimentAnalyzer
from ov_core.information_extraction.transformers.text_cleaning import TextCleaning
from ov_core.information_extraction.transformers.text_summarization import TextSummarization
from ov_core.information_extraction.transformers.text_tagger import TextTagger
from ov_core.information_extraction.transformers.word_embedder import WordEmbedder
from ov_core.tabular_data.transformers.build_schema import DataFrameSchema
from ov_core.tabular_data.transformers.merge_transformation import MergeTransformation
from ov_core.tabular_data.transformers.type_transformer import TypeTransformer

LOG = logging.getLogger("tests.duplicate_columns")


def tip_rows():
    return tips().head(40)


def cancer_rows():
    data = load_breast_cancer(as_frame=True).frame.head(40)
    return data[["mean radius", "mean texture", "mean area", "target"]]


def reviews():
    return pd.DataFrame({"review": ["Good food. Kind staff!", "slow service", "good value, good food"],
                         "site": ["http://a.example.com:81/x", "https://b.example.org/", "http://c.example.net/"]})


def dated():
    frame = tip_rows()[["total_bill", "tip"]].copy()
    frame.insert(0, "d", pd.date_range("2024-01-01", periods=len(frame), freq="12h"))
    return frame


def with_twin(frame, *names):
    """The frame with a second column under each of `names`, holding other values."""
    twins = frame[list(names)].copy()
    for name in names:
        column = twins[name]
        twins[name] = column[::-1].to_numpy() if column.dtype == object else column.sample(frac=1, random_state=0).to_numpy()
    return pd.concat([frame, twins], axis=1)


def strategy_table(*rows):
    return pd.DataFrame(rows, columns=["colName", "dataType", "imputationStrategy"])


def fitted(step, frame):
    step.fit(frame.copy())
    return step


def lexicon(tmp_path):
    path = tmp_path / "lexicon.tsv"
    path.write_text("good\t2.0\nslow\t-1.0\n")
    return str(path)


def vectors(tmp_path):
    path = tmp_path / "vectors.txt"
    path.write_text("good 1 0\nfood 0 1\n")
    return str(path)


# (id, the frame, the repeated names, the call on the frame with twins); `tmp_path` for
# steps that read a file of their own.
CASES = [
    ("Imputer.fit", tip_rows, ["tip"],
     lambda X, tmp: Imputer(strategy_table(["tip", "Decimal", "mean"])).fit(X)),
    ("Imputer.transform", tip_rows, ["tip"],
     lambda X, tmp: fitted(Imputer(strategy_table(["tip", "Decimal", "mean"])), tip_rows()).transform(X)),
    ("FeatureWiseImputation.fit", tip_rows, ["tip"],
     lambda X, tmp: FeatureWiseImputation(LOG, pd.DataFrame({"colName": ["tip", "day"], "customVarType": ["Decimal", "Categorical"],
                                                             "imputationStrategy": ["mean", "mode"]}), "day").fit(X)),
    ("FeatureWiseImputation.transform", tip_rows, ["sex"],
     lambda X, tmp: fitted(FeatureWiseImputation(LOG, pd.DataFrame({"colName": ["tip", "day"], "customVarType": ["Decimal", "Categorical"],
                                                                    "imputationStrategy": ["mean", "mode"]}), "day"),
                           tip_rows()).transform(X)),
    ("OutlierHandling.fit", cancer_rows, ["mean area"], lambda X, tmp: OutlierHandling(LOG).fit(X)),
    ("OutlierHandling.transform", cancer_rows, ["mean area"],
     lambda X, tmp: fitted(OutlierHandling(LOG, numeric_features=["mean area"]), cancer_rows()).transform(X)),
    ("CategoricalEncoderTransformer.fit", tip_rows, ["day"],
     lambda X, tmp: CategoricalEncoderTransformer(LOG, {"onehot": ["day"]}, []).fit(X)),
    ("CategoricalEncoderTransformer.transform", tip_rows, ["day"],
     lambda X, tmp: fitted(CategoricalEncoderTransformer(LOG, {"onehot": ["day"]}, []), tip_rows()).transform(X)),
    ("AutoGenerateTransformer", tip_rows, ["tip"],
     lambda X, tmp: AutoGenerateTransformer(LOG, {"taskType": "addition", "featureNames": ["total_bill", "tip"]}).fit_transform(X)),
    ("ConditionalFiltering", tip_rows, ["day"],
     lambda X, tmp: ConditionalFiltering(LOG, [{"method": "equalClass", "featureName": "day", "dataType": "Categorical",
                                                "value": "Sun"}]).fit_transform(X)),
    ("DateTransformer", dated, ["d"],
     lambda X, tmp: DateTransformer(LOG, {"featureNames": ["d"]}, {"d": ["year", "month_name"]}).fit_transform(X)),
    ("LogTransformation.fit", tip_rows, ["tip"],
     lambda X, tmp: LogTransformation({"logTransformationColumns": ["tip"], "scalarValue": 1}).fit(X)),
    ("LogTransformation.transform", tip_rows, ["tip"],
     lambda X, tmp: fitted(LogTransformation({"logTransformationColumns": ["tip"], "scalarValue": 1}), tip_rows()).transform(X)),
    ("NumericalTransformation.fit", cancer_rows, ["mean radius"],
     lambda X, tmp: NumericalTransformation(features=["mean radius"]).fit(X)),
    ("NumericalTransformation.every_column", cancer_rows, ["mean radius"], lambda X, tmp: NumericalTransformation().fit(X)),
    ("NumericalTransformation.transform", cancer_rows, ["mean radius"],
     lambda X, tmp: fitted(NumericalTransformation(features=["mean radius"]), cancer_rows()).transform(X)),
    ("GroupWiseTransformer", tip_rows, ["day"],
     lambda X, tmp: GroupWiseTransformer(["day"], NumericalTransformation(features=["tip"])).fit(X)),
    ("NumericalTransformation.in_a_GroupWiseTransformer", tip_rows, ["tip"],
     lambda X, tmp: GroupWiseTransformer(["day"], NumericalTransformation(features=["tip"])).fit(X)),
    ("ResamplingTransformer", lambda: dated().set_index("d"), ["tip"],
     lambda X, tmp: ResamplingTransformer(LOG, {"aggregationFunction": "mean", "resamplingMethod": "D"}, None).fit_transform(X)),
    ("StationaryTransformation", tip_rows, ["tip"],
     lambda X, tmp: StationaryTransformation({"stationaryMethod": "differencing", "period": 1, "scalar": 1,
                                              "stationaryColumns": ["tip"]}).fit_transform(X)),
    ("StringReplacementTransformer", tip_rows, ["day"],
     lambda X, tmp: StringReplacementTransformer(LOG, [{"featureName": "day", "fromText": "Sun", "toText": "Sunday"}]).fit_transform(X)),
    ("TextExtractionTransformer", reviews, ["review"],
     lambda X, tmp: TextExtractionTransformer(LOG, [{"colName": "review", "nlpFeatureConfig": {
         "nGram": [{"name": "Unigram", "value": 1}], "stripAccents": "none", "nlpLanguage": "english",
         "nlpFeatureExtractionMethod": "countvectorizer", "nFeatureCount": 10, "decodeError": "strict"}}],
         ["review"]).fit_transform(X)),
    ("NotebookExecutor", tip_rows, ["tip"],
     lambda X, tmp: NotebookExecutor(LOG, pd.DataFrame([["rows", "tip", "Decimal", "tip"]],
                                                       columns=["param_name", "colName", "dataType", "originalColName"]),
                                     "final.pkl", str(tmp / "flow.ipynb"), "flow_out.ipynb", "execute_notebook", "u", "p").transform(X)),
    ("URLExtraction", reviews, ["site"], lambda X, tmp: URLExtraction(X, ["site"])),
    ("compute_index", dated, ["d"], lambda X, tmp: compute_index(X, "d", "D")),
    ("DataFrameSchema", tip_rows, ["sex"], lambda X, tmp: DataFrameSchema(LOG).fit(X)),
    ("TypeTransformer.fit", tip_rows, ["sex"], lambda X, tmp: TypeTransformer(LOG).fit(X)),
    ("TypeTransformer.transform", tip_rows, ["sex"], lambda X, tmp: fitted(TypeTransformer(LOG), tip_rows()).transform(X)),
    ("MergeTransformation", tip_rows, ["day"],
     lambda X, tmp: MergeTransformation(LOG, pd.DataFrame({"day": ["Sun", "Sat"], "weekend": [1, 1]}), "day").fit_transform(X)),
    ("TextCleaning", reviews, ["review"], lambda X, tmp: TextCleaning(LOG).fit_transform(X)),
    ("RuleBasedMatcher", reviews, ["review"], lambda X, tmp: RuleBasedMatcher(LOG, "review", {"food": "food"}).fit_transform(X)),
    ("SentimentAnalyzer", reviews, ["review"], lambda X, tmp: SentimentAnalyzer(LOG, "review", lexicon(tmp)).fit_transform(X)),
    ("TextSummarization", reviews, ["review"], lambda X, tmp: TextSummarization(LOG, "review").fit_transform(X)),
    ("TextTagger", reviews, ["review"], lambda X, tmp: TextTagger(LOG, "review", {"meal": ["food"]}).fit_transform(X)),
    ("WordEmbedder", reviews, ["review"], lambda X, tmp: WordEmbedder(LOG, "review", vectors(tmp)).fit_transform(X)),
]


def refusal(step, names):
    """The one message: the step, then every repeated name."""
    if len(names) == 1:
        return f"{step}: the column {names[0]!r} is not unique in the data (2 columns carry that name)"
    listed = ", ".join(f"{n!r} (2 columns)" for n in names[:-1]) + f" and {names[-1]!r} (2 columns)"
    return f"{step}: the columns {listed} are not unique in the data"


@pytest.mark.parametrize("case, rows, names, call", CASES, ids=[c[0] for c in CASES])
def test_duplicate_names_are_refused_naming_them(tmp_path, case, rows, names, call):
    X = with_twin(rows(), *names)
    before = X.copy()
    with pytest.raises(ValueError) as info:
        call(X, tmp_path)
    step = case.split(".")[0]
    assert str(info.value).startswith(refusal(step, names))
    pd.testing.assert_frame_equal(X, before)


def test_sql_source_refuses_a_query_that_names_a_column_twice(monkeypatch, postgres_server):
    monkeypatch.setenv("ORVALIS_CIPHER_KEY", "a test pass phrase")
    s = postgres_server
    step = SqlTransformer(LOG, {"task_type": "postgresql", "server": s.host, "port": s.port, "database": s.database,
                                "username": s.user, "password": s.password, "query": "SELECT 1 AS a, 2 AS b, 3 AS a",
                                "parent": None, "encoding_codec": "utf-8"})
    with pytest.raises(ValueError, match=r"^SqlTransformer: the column 'a' is not unique in the data"):
        step.fit()


def test_every_repeated_name_is_named_in_frame_order():
    X = with_twin(tip_rows(), "tip", "day", "sex")
    with pytest.raises(ValueError) as info:
        CategoricalEncoderTransformer(LOG, {"onehot": ["day"]}, []).fit(X)
    assert str(info.value) == refusal("CategoricalEncoderTransformer", ["tip", "sex", "day"]) + \
        "; give every column its own name"


def test_imputer_never_fills_one_column_from_its_namesake():
    X = pd.DataFrame([[1.0, "a"], [np.nan, None], [3.0, "b"]], columns=["v", "v"])
    step = Imputer(strategy_table(["v", "Decimal", "mean"]))
    with pytest.raises(ValueError, match="Imputer: the column 'v' is not unique"):
        step.fit_transform(X)
    assert X.iloc[1].isna().all()
    assert "fill_value" not in step.impute_strategies


@pytest.mark.parametrize("step, read", [
    (lambda: NumericalTransformation(features=["mean radius"]), "mean radius"),
    (lambda: Imputer(strategy_table(["mean radius", "Decimal", "mean"])), "mean radius"),
    (lambda: StationaryTransformation({"stationaryMethod": "differencing", "period": 1, "scalar": 1,
                                       "stationaryColumns": ["mean radius"]}), "mean radius"),
], ids=["NumericalTransformation", "Imputer", "StationaryTransformation"])
def test_names_repeated_outside_what_a_step_reads_pass(step, read):
    X = with_twin(cancer_rows(), "mean area")
    clean = cancer_rows()
    out = step().fit_transform(X.copy())
    expected = step().fit_transform(clean.copy())
    pd.testing.assert_series_equal(out[read], expected[read])
