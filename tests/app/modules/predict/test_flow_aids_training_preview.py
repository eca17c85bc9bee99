"""The preview of one training step on realistic fitted task pipelines: the rows that leave
the cut preparation, the new columns, the step's settings summary and the size."""
import logging

import nltk
import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.decomposition import PCA
from sklearn.feature_selection import SelectKBest, f_regression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import FunctionTransformer

from modules.predict.flow_aids import filter_pipeline, generate_training_pipeline_preview
from orvalis import NumericalTransformation
from orvalis.link_parts import URLExtraction
from orvalis.trend_removal import StationaryTransformation
from tests.orvalis.test_word_mining import write_corpus

from .task_pipelines import FEATURES, LOG, exploration, fitted_series_task, fitted_task, task_frame

EMPTY = {"data": [], "columnList": [], "method": {}, "shape": {}}


def preview(frame, task, name, **extra):
    extra.setdefault("independent_variables", FEATURES)
    extra.setdefault("modelling_info", {})
    return generate_training_pipeline_preview(frame, task, transformer_name=name, **extra)


def prepared(task, frame, name, variables=FEATURES, **cut):
    """The rows as the last exploration step and the cut preparation give them."""
    explored = task.steps[-2][1].transform(frame.copy())[variables]
    pipe = filter_pipeline(task.named_steps["training_data_prep"], name, cut.get("param_name"), cut.get("param_value"))
    return pipe.transform(explored.copy())


def shown(frame, columns):
    part = frame.head(5)[columns].astype(object)
    return part.where(part.notna(), "").to_dict("records")


@pytest.fixture(scope="module")
def task():
    return fitted_task()[0]


@pytest.fixture
def rows():
    return task_frame(n=40, random_state=7)


@pytest.mark.parametrize(
    "method, shares, expected",
    [
        ("random_under_sampling", {"yes": 30}, {"Sampling method": "Random under sampling",
                                               "Sampling percentage": [{"colName": "yes", "value": 30}]}),
        ("SMOTE", {"a": 1, "b": 2.5}, {"Sampling method": "Smote", "Sampling percentage": [
            {"colName": "a", "value": 1}, {"colName": "b", "value": 2.5}]}),
        ("near_MISS", None, {"Sampling method": "Near miss", "Sampling percentage": []}),
    ],
)
def test_sampling_restates_the_settings_without_reading_data(method, shares, expected):
    extra = {} if shares is None else {"sampling_percentage": shares}
    got = generate_training_pipeline_preview(None, None, [], {}, "sampling", sampling_method=method, **extra)
    assert got == {"data": expected, "columnList": [], "method": {}, "shape": {}}
    assert list(got) == ["data", "columnList", "method", "shape"]


def test_sampling_without_settings_fails():
    with pytest.raises(AttributeError):
        generate_training_pipeline_preview(None, None, [], {}, "sampling")
    with pytest.raises(AttributeError):
        generate_training_pipeline_preview(None, None, [], {}, "sampling", False, "smote", [("a", 1)])


def test_generated_features_show_sources_outputs_and_new_columns(task, rows):
    before, steps = rows.copy(), list(task.named_steps["training_data_prep"].steps)
    got = preview(rows, task, "auto_", auto_operation_name="addition")
    pd.testing.assert_frame_equal(rows, before)
    assert task.named_steps["training_data_prep"].steps == steps
    step = task.named_steps["training_data_prep"].named_steps["auto_addition"]
    assert sorted(got["method"]["Input feature"]) == ["amount", "qty", "rate"]
    assert got["method"]["Feature generation method"] == "addition"
    assert got["method"]["Output features"] == list(step.feature_dict.values())
    assert got["columnList"] == ["amount_addition_qty", "amount_addition_rate", "qty_addition_rate"]
    expected = prepared(task, rows.head(5), "auto_addition")
    assert got["data"] == shown(expected, got["columnList"])
    assert got["shape"] == {"row": 40, "column": expected.shape[1]}

    split = preview(rows, task, "auto_", auto_operation_name="split")
    assert split["method"] == {"Input feature": ["code"], "Feature generation method": "split",
                               "Output features": [["code_split0", "code_split1"]]}
    assert split["columnList"] == ["code_split0", "code_split1"]
    # Without a generation kind the first generated-feature step is cut by name alone.
    plain = preview(rows, task, "auto_")
    assert plain["method"] == {} and plain["columnList"] == got["columnList"]


def test_date_parts_and_scaling_show_their_columns(task, rows):
    dates = preview(rows, task, "date_component_generate")
    assert dates["method"] == {} and dates["columnList"] == ["day___day_name", "day___quarter"]
    expected = prepared(task, rows.head(5), "date_component_generate")
    assert dates["data"] == shown(expected, ["day___day_name", "day___quarter"])

    scaling = preview(rows, task, "feature_scaling")
    expected = prepared(task, rows.head(5), "feature_scaling")
    assert scaling["method"] == {"Method": "Minmax Scaler"}
    assert scaling["columnList"] == expected.columns.tolist()       # a step that adds no column
    assert scaling["data"] == shown(expected, expected.columns.tolist())
    assert preview(rows, task, "Feature_Scaling") == EMPTY           # no step has that name
    assert preview(rows, task, "feature_")["method"] == {}           # a prefix but not the kind's name


def test_encoding_names_each_feature_with_its_columns(task, rows):
    got = preview(rows, task, "level_coding")
    expected = prepared(task, rows.head(5), "level_coding")
    encoder = task.named_steps["training_data_prep"].named_steps["level_coding"]
    by_feature = {r["Feature"]: r for r in got["method"]}
    assert list(by_feature) == ["shop", "code_split0", "day___day_name", "size", "code_split1"]
    assert by_feature["shop"] == {"Encoded_Features": "shop___north, shop___south, shop___east", "Feature": "shop",
                                  "Encoding_method": "One-hot encoder"}
    # A date-part column keeps its own "___" in its name and still gets its encoded columns.
    day_columns = [c for c in expected.columns if c.startswith("day___day_name___")]
    assert by_feature["day___day_name"]["Encoded_Features"] == ", ".join(day_columns) and day_columns
    assert by_feature["size"] == {"Encoded_Features": "size", "Feature": "size", "Encoding_method": "Ordinal encoder"}
    assert by_feature["code_split1"]["Encoding_method"] == "Binary encoder"
    encoded = [c for e in encoder.mapped_method_feature for c in e["encoded_features"]]
    assert got["columnList"] == encoded
    assert got["data"] == shown(expected, encoded)
    assert got["shape"] == {"row": 40, "column": expected.shape[1]}


def test_selection_shows_every_row_and_the_modelling_settings(task, rows):
    info = {"featureSelectionMethod": "SelectKBest", "scoringFunction": "f_regression",
            "featurePercentage": 50, "nFeaturesToSelect": 6, "decomposition": "pca"}
    got = preview(rows.head(4), task, "column_pick", modelling_info=info)
    expected = prepared(task, rows.head(4), "column_pick")
    assert got["method"] == {"Feature selection method": "SelectKBest", "Scoring function": "f_regression",
                             "Feature percentage": 50, "Features to select": 6}
    assert got["columnList"] == expected.columns.tolist() and len(got["columnList"]) == 6
    assert got["data"] == expected.to_dict("records")
    with pytest.raises(KeyError):
        preview(rows, task, "column_pick", modelling_info={"featureSelectionMethod": "x"})


def test_names_entering_a_step_after_selection(caplog):
    rng = np.random.RandomState(5)
    frame = pd.DataFrame(rng.normal(size=(30, 4)), columns=["a", "b", "c", "d"])
    y = frame["b"] * 3 + frame["d"]
    prep = Pipeline([
        ("column_pick", SelectKBest(f_regression, k=2).set_output(transform="pandas")),
        ("feature_scaling", NumericalTransformation(features=["b"], method="minmax_scaler")),
    ]).fit(frame, y)
    task = Pipeline([("eda_0", passing()), ("training_data_prep", prep)])
    caplog.set_level(logging.INFO)
    got = generate_training_pipeline_preview(frame, task, ["a", "b", "c", "d"], {}, "feature_scaling")
    # Only the selected columns enter the scaling step, which adds none.
    assert got["columnList"] == ["b", "d"] and got["shape"] == {"row": 30, "column": 2}
    # Feature details were asked with the module's logger, the standard logging module, whose
    # lines go to the root logger.
    assert [(r.name, r.getMessage()) for r in caplog.records] == [("root", "FeatureSelector: Feature selection initialized")]


def test_only_the_last_exploration_step_runs():
    frame = task_frame(n=40, random_state=7)
    task, _ = fitted_task(eda_steps=("eda_0", "EDA_late"))
    task.steps[1] = ("EDA_late", exploration(threshold=50).fit(frame.copy()))
    got = preview(frame, task, "date_component_generate")
    kept = frame.head(5)[frame.head(5).amount > 50]
    assert 0 < len(kept) < 5 and len(got["data"]) == len(kept)
    assert got["shape"]["row"] == 40


def test_without_an_exploration_step_the_rows_are_prepared_as_given(task, rows):
    explored = task.named_steps["eda_0"].transform(rows.copy())
    bare = Pipeline([("training_data_prep", task.named_steps["training_data_prep"])])
    before = explored.copy()
    got = preview(explored, bare, "date_component_generate")
    pd.testing.assert_frame_equal(explored, before)
    expected = filter_pipeline(bare.named_steps["training_data_prep"], "date_component_generate", None, None).transform(
        explored.head(5)[FEATURES].copy())
    assert got["data"] == shown(expected, ["day___day_name", "day___quarter"])
    assert got["shape"] == {"row": len(explored), "column": expected.shape[1]}


def test_large_frames_preview_five_rows_but_report_every_row(task):
    frame = task_frame(n=1000, random_state=2)
    frame.loc[frame.index[0], "day"] = pd.NaT
    got = preview(frame, task, "date_component_generate")
    assert len(got["data"]) == 5 and got["shape"]["row"] == 1000
    # A missing cell is shown as empty text.
    assert got["data"][0] == {"day___day_name": "", "day___quarter": ""}
    assert got["data"][1] == {"day___day_name": frame.day.iloc[1].day_name(), "day___quarter": 1}


def test_without_independent_variables_the_exploration_output_is_shown(task, rows):
    got = preview(rows, task, "date_component_generate", independent_variables=[])
    explored = task.named_steps["eda_0"].transform(rows.head(5).copy())
    assert set(got["columnList"]) <= set(explored.columns)
    assert got["shape"] == {"row": 40, "column": explored.shape[1]}


def test_unknown_steps_and_refused_names(task, rows):
    assert preview(rows, task, "no_such_step") == EMPTY
    with pytest.raises(TypeError, match='type of argument "transformer_name" must be str; got int instead'):
        preview(rows, task, 5)
    with pytest.raises(TypeError):
        preview(rows, task, None)
    with pytest.raises(KeyError):
        preview(rows, Pipeline([("eda_0", task.named_steps["eda_0"])]), "auto_")
    with pytest.raises(ValueError):
        preview(rows, task, "auto_", index_list=np.array([500, 501]))


def test_multi_series_task_previews_every_series():
    task, raw, explored = fitted_series_task()
    series_task = Pipeline([("eda_0", task.named_steps["eda_0"]),
                            ("training_data_prep", task.named_steps["training_data_prep"])])
    days = explored.index.get_level_values(0).unique()[:5]
    labels = [label for label in explored.index if label[0] in days]
    got = generate_training_pipeline_preview(raw, series_task, ["sales", "promo"], {}, "auto_addition", is_time_series=True,
                                             auto_operation_name="addition", index_list=labels)
    assert got["method"] == {"Input feature": ["sales", "promo"], "Feature generation method": "addition",
                             "Output features": ["sales_addition_promo"]}
    assert got["columnList"] == ["sales_addition_promo"]
    # Five resampled days of two stores pass the preparation; five rows are shown.
    assert got["shape"] == {"row": 10, "column": 3} and len(got["data"]) == 5
    everything = generate_training_pipeline_preview(raw, series_task, ["sales", "promo"], {}, "feature_scaling", True, index_list=[])
    assert everything["shape"]["row"] == len(explored) and everything["method"] == {"Method": "Standard Scaler"}
    assert len(task.named_steps["training_data_prep"]._transformer_dict["a"].steps) == 3


class UrlParts(BaseEstimator, TransformerMixin):
    """The platform's URL step: URLExtraction with its keyword arguments under `kwargs`."""

    def __init__(self, kwargs=None):
        self.kwargs = kwargs

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return URLExtraction(X.copy(), **self.kwargs)


@pytest.fixture(scope="module")
def word_mining(tmp_path_factory):
    folder = write_corpus(tmp_path_factory.mktemp("nltk_data"))
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(nltk.data, "path", [str(folder)] + list(nltk.data.path))
        import orvalis.word_mining as module

        yield module


def passing():
    return Pipeline([("eda_passthrough", FunctionTransformer(lambda X: X))])


def web_task(word_mining):
    n = 12
    frame = pd.DataFrame(
        {
            "link": [f"https://shop{i % 3}.example.org:{8000 + i % 2}/p" for i in range(n)],
            "review": ["great cat", "bad dog", "the big cat", "a dog and a cat"] * 3,
            "sales": np.arange(1.0, n + 1) ** 1.5,
            "visits": np.linspace(5, 60, n),
        },
        index=pd.date_range("2023-01-01", periods=n, freq="D"),
    )
    text = {"colName": "review", "nlpFeatureConfig": {
        "nGram": [{"name": "Unigram", "value": 1}, {"name": "Bigram", "value": 2}], "stripAccents": "none",
        "nlpLanguage": "english", "nlpFeatureExtractionMethod": "countvectorizer", "nFeatureCount": 5,
        "decodeError": "strict"}}
    prep = Pipeline([
        ("link_parts", UrlParts({"input_features": ["link"]})),
        ("word_mining", word_mining.TextExtractionTransformer(LOG, [text], ["review"])),
        ("trend_removal", StationaryTransformation(
            {"stationaryMethod": "Log_Diff", "period": 1, "scalar": 1, "stationaryColumns": ["sales"]})),
        ("feature_normalization", NumericalTransformation(features=["visits"], method="robust_scaler")),
    ]).fit(frame.copy())
    return Pipeline([("eda_0", passing()), ("training_data_prep", prep)]), frame


def test_url_text_differencing_and_normalisation_summaries(word_mining):
    task, frame = web_task(word_mining)
    variables = ["link", "review", "sales", "visits"]
    url = generate_training_pipeline_preview(frame, task, variables, {}, "link_parts")
    assert url["method"] == [{"Feature": "link", "Extracted Features": "link___scheme, link___port, link___host"}]
    assert url["columnList"] == ["link___host", "link___port", "link___scheme"]

    config = task.named_steps["training_data_prep"].named_steps["word_mining"].nlp_configs[0]
    before = {**config, "nlpFeatureConfig": dict(config["nlpFeatureConfig"])}
    for _ in range(2):
        text = generate_training_pipeline_preview(frame, task, variables, {}, "word_mining")
        assert text["method"] == [{"colName": "review", "nGram": "Unigram, Bigram", "stripAccents": "None",
                                   "nlpLanguage": "english", "nlpFeatureExtractionMethod": "countvectorizer",
                                   "nFeatureCount": 5, "decodeError": "strict"}]
    assert config == before
    # The URL step records no columns, so its parts count as new here too.
    assert text["columnList"][:3] == ["link___host", "link___port", "link___scheme"]
    assert all(c.startswith("review___") for c in text["columnList"][3:]) and len(text["columnList"]) > 3

    trend = generate_training_pipeline_preview(frame, task, variables, {}, "trend_removal", is_time_series=True)
    assert trend["method"] == {"Stationary method": "Log diff"}
    assert trend["shape"]["row"] == len(frame)
    norm = generate_training_pipeline_preview(frame, task, variables, {}, "feature_normalization")
    assert norm["method"] == {"Method": "Robust Scaler"}


@pytest.mark.parametrize(
    "info, expected",
    [
        ({"decomposition": "pca", "components": 3}, {"Decomposition method": "Principal component analysis", "Components": 3}),
        ({"decomposition": "pca", "components": 3, "customFeatureChecked": True},
         {"Decomposition method": "Custom Principal Component Analysis", "Components": 3}),
        ({"decomposition": "pca", "components": 3, "customFeatureChecked": False},
         {"Decomposition method": "Principal component analysis", "Components": 3}),
        ({"decomposition": "factoranalysis", "components": "pca"}, {"Decomposition method": "Factor Analysis",
                                                                   "Components": "Principal component analysis"}),
        ({"decomposition": "ica", "components": 2}, {"Decomposition method": "ica", "Components": 2}),
    ],
)
def test_decomposition_labels_and_array_output_named(info, expected):
    rng = np.random.RandomState(0)
    frame = pd.DataFrame(rng.normal(size=(30, 4)), columns=["w", "x", "y", "z"])
    frame.iloc[0, 0] = np.nan
    prep = Pipeline([
        ("feature_scaling", NumericalTransformation(features=["w", "x", "y", "z"])),
        ("feature_decomposition", PCA(n_components=3)),
    ]).fit(frame.fillna(0))
    task = Pipeline([("eda_0", Pipeline([("fill", FunctionTransformer(lambda X: X.fillna(0)))])), ("training_data_prep", prep)])
    got = generate_training_pipeline_preview(frame, task, ["w", "x", "y", "z"], info, "feature_decomposition")
    assert got["method"] == expected
    # The components come out as an array and are named as feature details name them.
    assert got["columnList"] == ["pca0", "pca1", "pca2"]
    values = prep.transform(frame.fillna(0).head(5))
    np.testing.assert_allclose([[r[c] for c in got["columnList"]] for r in got["data"]], values)


class RecordedEncoding(BaseEstimator, TransformerMixin):
    """An encoder step reduced to what the preview reads: the groups of its last transform,
    rebuilt at every transform, and their columns added to the frame."""

    def __init__(self, groups=None):
        self.groups = groups

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        self.mapped_method_feature = [dict(group) for group in self.groups]
        out = X.copy()
        for group in self.groups:
            for name in group.get("encoded_features", []):
                out[name] = 1
        return out


def group(method, features, encoded):
    return {"encoding_method": method, "features": features, "encoded_features": encoded}


def row(encoded, feature, label):
    return {"Encoded_Features": encoded, "Feature": feature, "Encoding_method": label}


ZERO = "Cannot encode features due to 0 variance"


@pytest.mark.parametrize(
    "groups, method, columns",
    [
        ([group("onehot", ["color"], ["color___red", "color___blue"])],
         [row("color___red, color___blue", "color", "One-hot encoder")], ["color___red", "color___blue"]),
        # A stray name and a feature without columns give no row.
        ([group("onehot", ["color", "size"], ["color___red", "colour___x"])],
         [row("color___red", "color", "One-hot encoder")], ["color___red"]),
        ([group("ordinal", ["a", "b"], ["a", "b"])],
         [row("a", "a", "Ordinal encoder"), row("b", "b", "Ordinal encoder")], ["a", "b"]),
        ([group("hashing", ["a", "b"], ["hashing_a_b_0", "hashing_a_b_1"])],
         [row("hashing_a_b_0, hashing_a_b_1", "a, b", "Hashing encoder")], ["hashing_a_b_0", "hashing_a_b_1"]),
        ([group("target", ["a"], ["target_a_0"]), group("leave", ["b"], ["leave_b_0"])],
         [row("target_a_0", "a", "Target encoder"), row("leave_b_0", "b", "Leave one out encoder")],
         ["target_a_0", "leave_b_0"]),
        # The encoder reads its method keys in any case, and so does the summary.
        ([group("Binary", ["flag"], ["flag___0", "flag___1"]), group("OneHot", ["color"], ["color___red"])],
         [row("flag___0, flag___1", "flag", "Binary encoder"), row("color___red", "color", "One-hot encoder")],
         ["flag___0", "flag___1", "color___red"]),
        # The same encoded columns twice are shown once.
        ([group("onehot", ["color"], ["color___red"]), group("onehot", ["color"], ["color___red"])],
         [row("color___red", "color", "One-hot encoder")], ["color___red"]),
        # A binary group without columns: every binary row tells why, and the new columns show.
        ([group("binary", ["flag"], []), group("binary", ["size"], ["size___0"]), group("onehot", ["color"], ["color___red"])],
         [row(ZERO, "None", "Binary encoder"), row(ZERO, "None", "Binary encoder"),
          row("color___red", "color", "One-hot encoder")], ["color___red", "size___0"]),
        # Two groups without pairs leave one row.
        ([group("binary", ["flag"], []), group("binary", ["size"], [])], [row(ZERO, "None", "Binary encoder")], None),
    ],
)
def test_encoding_summary_cases(groups, method, columns):
    frame = pd.DataFrame({"color": ["red", "blue", None], "size": ["s", "m", "l"], "a": [1, 2, 3],
                          "b": [4, 5, 6], "flag": ["y", "n", "y"]})
    task = Pipeline([("eda_0", passing()), ("training_data_prep", Pipeline([("level_coding", RecordedEncoding(groups))]))])
    got = generate_training_pipeline_preview(frame, task, list(frame.columns), {}, "level_coding")
    assert got["method"] == method
    if columns is None:
        # The preparation gets the columns in name order, as in training.
        assert got["columnList"] == sorted(frame.columns)
    else:
        assert got["columnList"] == columns
    assert [list(r) for r in got["data"]] == [got["columnList"]] * 3


@pytest.mark.parametrize(
    "groups, error",
    [([], ValueError), ([group("frequency", ["a"], ["a_freq"])], KeyError), ([{"features": ["a"]}], KeyError)],
)
def test_encoding_summary_failures(groups, error):
    frame = pd.DataFrame({"a": [1, 2]})
    task = Pipeline([("eda_0", passing()), ("training_data_prep", Pipeline([("level_coding", RecordedEncoding(groups))]))])
    with pytest.raises(error):
        generate_training_pipeline_preview(frame, task, ["a"], {}, "level_coding")
