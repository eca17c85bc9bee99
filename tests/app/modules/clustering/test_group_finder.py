"""Cluster assignment with stored clustering models."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.cluster import DBSCAN, AgglomerativeClustering, KMeans

from modules.clustering import group_finder
from modules.clustering.group_finder import cluster_prediction
from modules.readwritedata import artifact_io
from modules.readwritedata.artifact_io import write_object

PLATFORM_LOGGER = "orvalis.platform"


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.INFO, logger=PLATFORM_LOGGER)
    return lambda: [r for r in caplog.records if r.name == PLATFORM_LOGGER]


@pytest.fixture
def kmeans_path(tmp_path):
    """Two clusters fitted around 0..1 and 10..11, stored as a pickle."""
    model = KMeans(n_clusters=2, random_state=0, n_init=10).fit(
        pd.DataFrame({"x": [0.0, 1.0, 10.0, 11.0], "y": [0.0, 1.0, 10.0, 11.0]}))
    path = str(tmp_path / "kmeans_model.pkl")
    write_object(model, path)
    return path, model


def near_origin():
    # all rows lie next to one stored centre; a model fitted on them anew splits them
    return pd.DataFrame({"x": [0.0, 0.2, 1.0, 1.2], "y": [0.0, 0.1, 1.0, 1.1]}, index=[100, 101, 102, 103])


def test_the_object_store_reader_is_bound_at_load():
    assert group_finder.read_object is artifact_io.read_object


@pytest.mark.parametrize("algo", ["kmeans", "KMeans", "KMEANS"])
def test_kmeans_predicts_with_the_stored_model(algo, kmeans_path, log):
    path, model = kmeans_path
    frame = near_origin()
    result = cluster_prediction(algo, frame, path)
    expected = model.predict(near_origin())
    assert len(set(expected)) == 1
    assert list(result.columns) == ["clusters", "x", "y"]
    assert list(result["clusters"]) == list(expected)
    assert list(result.index) == [100, 101, 102, 103]
    assert result.equals(frame) and result is not frame
    assert [r.getMessage() for r in log()] == ["Inserted clusters into Prediction file"]


@pytest.mark.parametrize("algo", [" kmeans", "k-means", "dbscan"])
def test_other_words_fit_the_model_anew(algo, kmeans_path):
    path, model = kmeans_path
    result = cluster_prediction(algo, near_origin(), path)
    assert list(result["clusters"]) == list(KMeans(n_clusters=2, random_state=0, n_init=10).fit_predict(near_origin()))
    assert result["clusters"].nunique() == 2


def test_labels_follow_row_order_whatever_the_index(tmp_path):
    rng = np.random.RandomState(0)
    frame = pd.DataFrame({"a": np.r_[rng.normal(0, 0.1, 50), rng.normal(5, 0.1, 50)],
                          "b": rng.normal(0, 0.1, 100)}, index=range(199, 99, -1))
    model = KMeans(n_clusters=2, random_state=0, n_init=10).fit(frame)
    path = str(tmp_path / "KMeans_segments.pkl")
    write_object(model, path)
    result = cluster_prediction("kmeans", frame, path)
    assert list(result.index) == list(range(199, 99, -1))
    assert result["clusters"].notna().all()
    assert (result["clusters"].to_numpy() == model.predict(frame[["a", "b"]])).all()
    # the returned frame is separate from the caller's, which holds the same column
    result.loc[199, "clusters"] = 7
    assert frame.loc[199, "clusters"] != 7


DENSE = pd.DataFrame({"a": [0.0, 0.1, 0.2, 5.0, 5.1, 5.2, 40.0], "b": [0.0, 0.1, 0.0, 5.0, 5.1, 5.0, 40.0]})


@pytest.mark.parametrize(
    "name, model, expected",
    [
        ("dbscan_model.sav", DBSCAN(eps=0.5, min_samples=2),
         ["cluster_0"] * 3 + ["cluster_1"] * 3 + ["outlier"]),
        ("DBSCAN_model.SAV", DBSCAN(eps=0.5, min_samples=2), [0, 0, 0, 1, 1, 1, -1]),
        ("agglomerative_model.pkl", AgglomerativeClustering(n_clusters=3),
         list(AgglomerativeClustering(n_clusters=3).fit_predict(DENSE))),
        ("agglomerative_model.sav", AgglomerativeClustering(n_clusters=3),
         ["cluster_%s" % n for n in AgglomerativeClustering(n_clusters=3).fit_predict(DENSE)]),
    ],
)
def test_stored_models_and_label_texts(name, model, expected, tmp_path):
    written = tmp_path / (name + ".pkl")
    write_object(model, str(written))  # writes only lower-case endings
    path = str(written.rename(tmp_path / name))
    result = cluster_prediction("DBSCAN" if "dbscan" in name.lower() else "agglomerative", DENSE.copy(), path)
    assert list(result["clusters"]) == expected


def test_unreadable_models_give_none(tmp_path, log):
    frame = near_origin()
    assert cluster_prediction("kmeans", frame, str(tmp_path / "kmeans_missing.pkl")) is None
    # a model stored by a library version whose module no longer exists
    old = tmp_path / "kmeans_old.pkl"
    old.write_bytes(b"\x80\x03cno_such_library.cluster\nKMeans\nq\x00)\x81q\x01.")
    assert cluster_prediction("kmeans", frame, str(old)) is None
    assert list(frame.columns) == ["x", "y"]
    messages = [r.getMessage() for r in log()]
    assert all(m.startswith("PerformPrediction: Exception while loading model - ") for m in messages)
    assert "kmeans_missing.pkl" in messages[0]
    assert "trained on older version" in messages[1]


def test_failing_read_is_logged_with_its_trace(log):
    frame = near_origin()
    assert cluster_prediction("kmeans", frame, 42) is None
    (record,) = log()
    assert record.getMessage().startswith("PerformPrediction: Exception while loading model - ")
    assert record.exc_info and record.exc_info[0] is TypeError
    assert list(frame.columns) == ["x", "y"]


def test_failures_after_the_read_propagate(kmeans_path):
    path, _ = kmeans_path
    frame = near_origin()
    with pytest.raises(AttributeError):
        cluster_prediction(3, frame, path)
    assert list(frame.columns) == ["x", "y"]
    cluster_prediction("kmeans", frame, path)
    with pytest.raises(ValueError):  # the frame now holds "clusters" as one more feature
        cluster_prediction("kmeans", frame, path)
    assert list(frame.columns) == ["clusters", "x", "y"]
