import json
import pickle

import numpy as np
import pandas as pd

from ov_core.plotting import Bar, PlotText


def pandas_word_counts(texts):
    words = texts.dropna().astype(str).str.lower().str.findall(r"[a-z0-9_]+").explode().dropna()
    return words.value_counts()


def test_word_frequency_matches_pandas():
    rng = np.random.default_rng(5)
    vocabulary = np.array(["Alpha", "beta", "GAMMA", "delta", "x1", "snake_case"])
    texts = pd.Series(
        [", ".join(rng.choice(vocabulary, rng.integers(0, 6))) + "!" for _ in range(400)] + [None, np.nan],
        name="review",
    )
    result = PlotText.extract_word_frequency(texts)
    frequency = result["frequency"]
    assert list(frequency.columns) == ["Word", "Frequency"]
    expected = pandas_word_counts(texts)
    assert dict(zip(frequency["Word"], frequency["Frequency"])) == expected.to_dict()
    # most frequent first, ties by word
    order = sorted(expected.items(), key=lambda kv: (-kv[1], kv[0]))
    assert frequency["Word"].tolist() == [w for w, _ in order]

    desc = result["desc_stats"]
    assert list(desc.columns) == ["Frequency"]
    described = frequency["Frequency"].describe()
    for label in described.index:
        assert desc.loc[label, "Frequency"] == described[label]
    assert desc.loc["colName", "Frequency"] == "review"


def test_word_frequency_of_no_words():
    result = PlotText.extract_word_frequency(pd.Series([None, "", "..."]))
    assert len(result["frequency"]) == 0 and result["desc_stats"].loc["count", "Frequency"] == 0
    # each call returns a table of its own
    first = PlotText.extract_word_frequency(pd.Series(["a"]))["frequency"]
    first["extra"] = 1
    assert "extra" not in PlotText.extract_word_frequency(pd.Series(["a"]))["frequency"]


def test_bar_graph_record_with_legend():
    comparison = pd.Series([81.5, 74.25], index=["Holdout from baseline", "Incoming"])
    chart = Bar.plot_bar_graph([comparison], plot_title="Accuracy Comparison", x_label="Data Source",
                               y_label="Accuracy", y_range=None, legend="Accuracy")
    assert json.loads(json.dumps(chart)) == chart  # plain data
    (trace,) = chart["data"]
    assert trace["type"] == "bar" and trace["name"] == "Accuracy"
    assert trace["x"] == ["Holdout from baseline", "Incoming"] and trace["y"] == [81.5, 74.25]
    layout = chart["layout"]
    assert layout["title"]["text"] == "Accuracy Comparison"
    assert layout["xaxis"]["title"]["text"] == "Data Source"
    assert layout["yaxis"]["title"]["text"] == "Accuracy"
    assert "range" not in layout["yaxis"]


def test_bar_graph_colours_by_keyword():
    words = pd.DataFrame({"Baseline": [3, 1], "Incoming": [0, 2]}, index=pd.Index(["a", "b"], name="Word"))
    chart = Bar.plot_bar_graph(series_list=[words["Baseline"], words["Incoming"]], plot_title="Words",
                               x_label="Words", y_label="Frequency", y_range=[0, 5],
                               colour_list=["blue", "crimson"])
    assert [t["name"] for t in chart["data"]] == ["Baseline", "Incoming"]
    assert [t["marker"]["color"] for t in chart["data"]] == ["blue", "crimson"]
    assert chart["layout"]["yaxis"]["range"] == [0, 5]


def test_classes_pickle_by_reference():
    assert pickle.loads(pickle.dumps(PlotText)) is PlotText
    assert pickle.loads(pickle.dumps(Bar)) is Bar
