"""The stability index and the z-score test of one feature, checked against the same
arithmetic written with pandas, numpy and scikit-learn."""
import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import StandardScaler

from app.modules.drift.input_shift import DataDriftV2

from tests.app.modules.drift.plain_drift import plain_psi as reference_psi

psi = DataDriftV2.compute_psi
std_metric = DataDriftV2.compute_std_metric


def reference_std(expected, actual, threshold):
    scaler = StandardScaler().fit(expected.to_numpy(dtype=float).reshape(-1, 1))
    z = pd.Series(scaler.transform(actual.to_numpy(dtype=float).reshape(-1, 1)).ravel(), index=actual.index)
    return z[abs(z) > threshold].index.tolist()


def random_sample(rng, n, kind):
    if kind == "normal":
        values = rng.normal(rng.uniform(-5, 5), rng.uniform(0.01, 100), n)
    elif kind == "ties":
        values = rng.integers(0, rng.integers(2, 12), n).astype(float)
    elif kind == "integers":
        return pd.Series(rng.integers(-50, 50, n))
    elif kind == "lumpy":
        values = np.where(rng.random(n) < 0.7, 0.0, rng.exponential(3, n))
    else:  # nearly constant
        values = 0.1 + rng.normal(0, 1e-17, n)
    values[rng.random(n) < rng.choice([0, 0.01, 0.3])] = np.nan
    return pd.Series(values, index=rng.permutation(n) + 1000)


@pytest.mark.parametrize("kind", ["normal", "ties", "integers", "lumpy"])
def test_numeric_index_equals_the_pandas_arithmetic(kind):
    rng = np.random.default_rng(sum(map(ord, kind)))
    for _ in range(60):
        expected = random_sample(rng, int(rng.integers(2, 3000)), kind)
        if expected.nunique() < 2:
            continue
        shift = rng.choice([0.0, 0.1, 1.0, 10.0])
        actual = random_sample(rng, int(rng.integers(0, 3000)), kind) + shift
        for band in (">0.2", "0.1-0.2", "<0.1"):
            got = psi(expected=expected, actual=actual, selected_threshold=band)
            assert got == reference_psi(expected, actual, band)
            assert type(got[0]) is float and type(got[1]) is bool


@pytest.mark.parametrize("kind", ["normal", "ties", "integers", "lumpy"])
def test_numeric_index_of_large_samples_equals_the_pandas_arithmetic(kind):
    # large baselines are selected and counted through buckets
    rng = np.random.default_rng(100 + len(kind))
    for _ in range(4):
        expected = random_sample(rng, int(rng.integers(20_000, 200_000)), kind)
        if rng.random() < 0.5:
            expected.iloc[int(rng.integers(len(expected)))] = 1e12  # one far value
        actual = random_sample(rng, int(rng.integers(1, 100_000)), kind) + rng.choice([0.0, 0.5])
        assert psi(expected, actual, ">0.2") == reference_psi(expected, actual, ">0.2")


def test_category_index_equals_the_pandas_arithmetic():
    rng = np.random.default_rng(7)
    levels = np.array([f"level {i}" for i in range(60)], dtype=object)
    for _ in range(80):
        k = int(rng.integers(1, 60))
        expected = pd.Series(rng.choice(levels[:k], int(rng.integers(1, 2000))), dtype=object)
        actual = pd.Series(rng.choice(levels[: k + 5], int(rng.integers(0, 2000))), dtype=object)
        expected[rng.random(len(expected)) < 0.05] = None
        actual[rng.random(len(actual)) < 0.05] = None
        for band in (">0.2", "<0.1"):
            assert psi(expected, actual, band) == reference_psi(expected, actual, band)


@pytest.mark.parametrize("expected, actual", [
    ([True, False, True, None], [True, True, 1, 0]),
    ([1, "1", "a", 2.5], ["1", 1, "b", 2.5]),
    (pd.to_datetime(["2024-01-01", "2024-02-01", None, "2024-01-01"]), pd.to_datetime(["2024-01-01"] * 3)),
    (pd.Categorical(["x", "y", "x", None]), pd.Categorical(["y", "y", "z"])),
    (["\udc80 lone", "é", "é", np.nan], ["é", "\udc80 lone", None, "e"]),
    (pd.array(["s", None, "t"], dtype="string"), ["t", "t", "s"]),
    (["a", "b", "a"], pd.Categorical(["a", "c", "b", "a"])),   # incoming values made into objects
    (["1.5", "x", "x"], [1.5, 2.5, np.nan] * 300),
])
def test_category_index_of_other_value_types(expected, actual):
    e, a = pd.Series(expected), pd.Series(actual)
    for band in (">0.2", "<0.1"):
        assert psi(e, a, band) == reference_psi(e, a, band)


def test_share_tables_equal_the_pandas_arithmetic():
    rng = np.random.default_rng(3)
    for _ in range(50):
        words = [f"w{i}" for i in range(int(rng.integers(1, 400)))]
        expected = pd.Series(rng.random(len(words)) / 10, index=words)
        actual = pd.Series(rng.random(len(words)) / 10, index=words)
        actual[rng.random(len(words)) < 0.2] = 0.0
        got = psi(expected, actual, ">0.2", frequency_computed=True)
        assert got == reference_psi(expected, actual, ">0.2", frequency_computed=True)


@pytest.mark.parametrize("expected, actual, index, verdicts", [
    # identical samples
    ([1.0, 2.0, 3.0, 4.0], [1.0, 2.0, 3.0, 4.0], 0.0, {"<0.1": True, ">0.2": False, "0.1-0.2": False}),
    # categories: blue empties and adds nothing
    (["red", "blue"], ["red", "red"], 0.55, {">0.2": True, "0.1-0.2": False}),
    # green is no baseline category: pooled with the baseline share of one value, 1/2
    (["red", "blue"], ["red", "green", "green", "green"], 0.13, {"0.1-0.2": True, "<0.1": False}),
    # a bin without baseline values receives a value: infinite, reported as 0.2
    ([0.0, 0.0, 0.0, 10.0], [2.0], 0.2, {">0.2": True, ">0.20": True, "0.1-0.2": False, "<0.1": False}),
    # an empty incoming sample: every share 0 / 0
    ([1.0, 2.0, 3.0], [], 0.0, {"<0.1": True}),
    # a missing baseline category counts only in the total
    (["a", None, "a", "b"], ["a", "b"], 0.27, {">0.2": True}),
])
def test_index_and_bands(expected, actual, index, verdicts):
    e = pd.Series(expected, dtype=object if isinstance(expected[0], str) else float)
    a = pd.Series(actual, dtype=e.dtype)
    for band, drifted in verdicts.items():
        assert psi(e, a, band) == (index, drifted)


@pytest.mark.parametrize("band, drifted", [
    (">0.2", False), ("0.1-0.2", True), ("<0.1", False), ("0.1-0.2".upper(), True),
    (" 0.1-0.2", False), ("drift", False),
])
def test_share_tables_and_band_words(band, drifted):
    e = pd.Series([0.5, 0.5], index=["x", "y"])
    a = pd.Series([0.25, 0.75], index=["x", "y"])
    assert psi(expected=e, actual=a, selected_threshold=band, frequency_computed=True) == (0.13, drifted)


@pytest.mark.parametrize("expected, actual, index", [
    # paired by key; a baseline key the incoming table lacks is skipped
    ({"x": 0.5, "y": 0.5, "only baseline": 0.2}, {"y": 0.75, "x": 0.25}, 0.13),
    # incoming keys the baseline lacks: pooled, 0.9 against the smallest positive baseline
    # share 0.2, adding 0.7 x ln(5.5)
    ({"x": 0.5, "y": 0.5, "only baseline": 0.2}, {"y": 0.75, "x": 0.25, "new": 0.5, "newer": 0.4}, 1.32),
    # ... a baseline share of 0 does not count as the smallest: 0.4 x ln(2.8)
    ({"x": 0.0, "y": 0.5}, {"x": 0.0, "y": 0.5, "new": 0.9}, 0.41),
    # unseen keys without an incoming share add nothing
    ({"x": 0.5, "y": 0.5}, {"y": 0.75, "x": 0.25, "new": 0.0}, 0.13),
    # a baseline key with a share of 0 and a positive incoming share: infinite
    ({"x": 0.0, "y": 1.0}, {"x": 0.5, "y": 0.5, "new": 0.1}, 0.2),
])
def test_share_tables_pair_by_key(expected, actual, index):
    e, a = pd.Series(expected), pd.Series(actual)
    assert psi(e, a, ">0.2", frequency_computed=True) == (index, index >= 0.2)
    assert psi(e, a, ">0.2", frequency_computed=True) == reference_psi(e, a, ">0.2", frequency_computed=True)


def test_rounded_index_decides_the_band():
    # shares whose index is 0.1996 before rounding
    e = pd.Series([0.5, 0.5])
    a = pd.Series([0.810649, 0.189351])
    raw = ((a - e) * np.log(1 + a / e)).sum()
    assert 0.1995 < raw < 0.2
    assert psi(e, a, ">0.2", True) == (0.2, True)
    assert psi(e, a, "0.1-0.2", True) == (0.2, False)


def test_bin_edges_close_on_the_right_and_the_outer_bins_are_open():
    expected = pd.Series([0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0])
    # the lowest edge falls in the first bin; an inner edge in the lower bin; outside the
    # baseline's range: the outermost bins
    for actual in ([0.0], [3.0], [2.5], [-1.0, 11.0], [-np.inf, np.inf, np.nan]):
        a = pd.Series(actual)
        assert psi(expected, a, ">0.2") == reference_psi(expected, a, ">0.2")
    # first bin 2/11 against 1/2, last bin 1/11 against 1/2
    by_hand = (0.5 - 2 / 11) * np.log(1 + 0.5 / (2 / 11)) + (0.5 - 1 / 11) * np.log(1 + 0.5 / (1 / 11))
    assert psi(expected, pd.Series([-1.0, 11.0]), ">0.2") == (round(by_hand, 2), True)
    assert psi(expected, pd.Series([-1.0, 11.0]), ">0.2") == psi(expected, pd.Series([0.0, 10.0]), ">0.2")


@pytest.mark.parametrize("expected, actual", [
    # the years of a panel: 1952-1977 as baseline against 1982-2007
    (pd.Series(np.repeat(np.arange(1952, 1978, 5), 142)), pd.Series(np.repeat(np.arange(1982, 2008, 5), 142))),
    # measurements on a scale that moved away from the baseline's
    (pd.Series(np.random.default_rng(1).normal(10, 1, 5000)), pd.Series(np.random.default_rng(2).normal(20, 1, 5000))),
    (pd.Series(np.random.default_rng(1).normal(10, 1, 5000)), pd.Series(np.random.default_rng(2).normal(-5, 1, 300))),
    # weekdays against weekends
    (pd.Series(["Thur", "Fri"] * 90, dtype=object), pd.Series(["Sat", "Sun"] * 80, dtype=object)),
    (pd.Series(pd.Categorical(["Thur", "Fri"] * 90)), pd.Series(pd.Categorical(["Sat", "Sun"] * 80))),
    (pd.Series([1, 2, 3] * 50, dtype=object), pd.Series([7, 8] * 40, dtype=object)),
])
def test_disjoint_samples_have_drifted(expected, actual):
    index, drifted = psi(expected, actual, ">0.2")
    assert drifted and index >= 0.2
    assert (index, drifted) == reference_psi(expected, actual, ">0.2")


@pytest.mark.parametrize("expected, unseen", [
    (pd.Series(np.random.default_rng(3).normal(0, 1, 10_000)), 50.0),
    (pd.Series(np.random.default_rng(3).choice(["a", "b", "c", "d"], 10_000), dtype=object), "e"),
    (pd.Series(np.random.default_rng(3).choice([1, 2, 3], 10_000)).astype(str).astype("category"), "9"),
])
def test_one_unseen_value_among_many_does_not_drift(expected, unseen):
    actual = expected.copy() if expected.dtype.kind == "f" else expected.astype(object)
    actual.iloc[17] = unseen
    index, drifted = psi(expected, actual, "<0.1")
    assert index < 0.1 and drifted
    assert (index, drifted) == reference_psi(expected, actual, "<0.1")


@pytest.mark.parametrize("expected, actual, band, error, text", [
    ([3.0, 3.0, np.nan], [1.0, 2.0], ">0.2", ValueError, "at least two distinct values"),
    # a baseline without a value is named as empty, whatever the incoming values are
    ([np.nan, np.nan], [1.0], ">0.2", ValueError, "the baseline is empty"),
    ([np.nan, np.nan], ["a", "b"], ">0.2", ValueError, "the baseline is empty"),
    ([1.0, 2.0, 3.0], ["a", "b"], ">0.2", TypeError, "must be numbers"),
    ([1.0, 2.0, 3.0], [1.0], None, AttributeError, "lower"),
])
def test_index_errors(expected, actual, band, error, text):
    with pytest.raises(error, match=text):
        psi(pd.Series(expected), pd.Series(actual, dtype=object if isinstance(actual[0], str) else float), band)


def test_inputs_are_unchanged():
    e = pd.Series([1.0, np.nan, 3.0, 2.0], index=[5, 6, 7, 8])
    a = pd.Series([2.0, 9.0])
    e_before, a_before = e.copy(), a.copy()
    psi(e, a, ">0.2")
    std_metric(e, a)
    pd.testing.assert_series_equal(e, e_before)
    pd.testing.assert_series_equal(a, a_before)


@pytest.mark.parametrize("kind", ["normal", "ties", "integers", "lumpy", "constant"])
def test_z_score_labels_equal_the_scaler(kind):
    rng = np.random.default_rng(len(kind))
    for _ in range(40):
        expected = random_sample(rng, int(rng.integers(1, 3000)), kind)
        if expected.notna().sum() == 0:
            continue
        actual = random_sample(rng, int(rng.integers(1, 3000)), kind) * rng.choice([1.0, 3.0])
        threshold = rng.choice([0.5, 1, 2.5, 3])
        assert std_metric(expected=expected, actual=actual, threshold=threshold) == \
            reference_std(expected, actual, threshold)


@pytest.mark.parametrize("expected, actual, threshold, labels", [
    ([0.0, 2.0], [4.0, 4.5, -2.5, -2.0], 3, [1, 2]),
    ([5.0, 5.0, 5.0], [8.0, 8.5], 3, [1]),           # deviation 0 counts as 1
    ([0.0, np.nan, 2.0], [4.0, 4.5, np.nan], 3, [1]),  # missing values take no part
    ([0.0, 2.0], [1.0, 1.0], 3, []),
    ([0.0, 2.0], [4.0, 9.0], None, []),              # None compares false
    ([np.nan, np.nan], [4.0, 9.0], 3, []),           # no baseline value: no mean, nothing selected
])
def test_z_score_cases(expected, actual, threshold, labels):
    assert std_metric(pd.Series(expected), pd.Series(actual), threshold) == labels


def test_z_score_returns_labels_in_incoming_order():
    actual = pd.Series([1.0, 9.0, 1.0, -9.0], index=["p", "q", "q", "r"])
    assert std_metric(pd.Series([0.0, 2.0]), actual) == ["q", "r"]


@pytest.mark.parametrize("expected, actual, threshold, error, text", [
    ([], [1.0], 3, ValueError, "0 sample"),
    ([1.0, np.inf], [1.0], 3, ValueError, "infinity"),
    ([1.0, 2.0], [1.0], "3", TypeError, "Invalid comparison between dtype=float64 and str"),
])
def test_z_score_errors(expected, actual, threshold, error, text):
    with pytest.raises(error, match=text):
        std_metric(pd.Series(expected, dtype=float), pd.Series(actual), threshold)
