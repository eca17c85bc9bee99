"""Times the data drift measures of DataDriftV2 against the same arithmetic written plainly
with pandas and numpy.

- the numeric stability index on 1e5, 1e6 and 1e7 values (1% missing, incoming shifted);
- the categorical stability index on 1e6 values over 50 levels;
- compute_numeric_drift over 200 features x 1e5 rows.

Each pair of results is compared before timing (they must be identical).

    .venv/bin/python bench/bench_drift.py [--repeat R] [--quick]
"""
import argparse
import time

import numpy as np
import pandas as pd

from app.modules.drift.input_shift import DataDriftV2

LEVELS = np.arange(0, 1.1, 0.1)
BAND = ">0.2"


def plain_psi(expected, actual, band=BAND):
    """The stability index with pandas: decile bins or baseline categories, shares over the
    sample lengths, (a - e) * ln(1 + a / e) summed, rounded, banded."""
    if expected.dtype.kind in "iuf":
        quantiles = pd.DataFrame({"quant": LEVELS, "value": expected.quantile(LEVELS).values})
        edges = quantiles.groupby("value")["quant"].max().reset_index().set_index("quant")["value"].values
        if len(edges) < 2:
            raise ValueError("the baseline values of a numeric feature need at least two distinct values")
        e = pd.cut(expected, edges, include_lowest=True).value_counts()
        a = pd.cut(actual, edges, include_lowest=True).value_counts()
    else:
        categories = expected.dropna().unique()
        e = pd.Series(pd.Categorical(expected, categories=categories)).value_counts(sort=False)
        a = pd.Series(pd.Categorical(actual, categories=categories)).value_counts(sort=False)
    e = e.sort_index(ascending=False).astype(float) / len(expected)
    a = a.sort_index(ascending=False).astype(float) / len(actual)
    with np.errstate(divide="ignore", invalid="ignore"):
        value = np.round(((a - e) * np.log(1 + a / e)).sum(), 2)
    drifted = bool(value >= 0.2) if band.lower() in (">0.2", ">0.20") else False
    return (0.2 if np.isinf(value) else float(value)), drifted


def plain_numeric_drift(baseline_df, incoming_df, features, band=BAND):
    result = {}
    for feature in features:
        record = result[feature] = {"status": "fail", "message": "feature absent in incoming data"}
        if feature not in incoming_df.columns:
            continue
        incoming = incoming_df[feature].dropna()
        if len(incoming) == 0:
            record["message"] = "feature is empty"
            continue
        value, drifted = plain_psi(baseline_df[feature].copy(), incoming.copy(), band)
        record.update(drift_value=value, has_drifted=int(drifted), status="success", message=None)
    return result


def numeric_pair(rng, n, shift=0.25, missing=0.01):
    expected = rng.normal(0, 1, n)
    actual = rng.normal(shift, 1.1, n)
    expected[rng.random(n) < missing] = np.nan
    actual[rng.random(n) < missing] = np.nan
    return pd.Series(expected), pd.Series(actual)


def best_of(repeat, action):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return min(times)


def report(label, ours, plain):
    print(f"{label:<44} ours {ours * 1e3:9.2f} ms   pandas {plain * 1e3:9.2f} ms   ratio {plain / ours:7.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="smaller sizes, for a smoke run")
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    scale = 100 if args.quick else 1
    psi = DataDriftV2.compute_psi

    for n in (10**5, 10**6, 10**7):
        n //= scale
        expected, actual = numeric_pair(rng, n)
        assert psi(expected, actual, BAND) == plain_psi(expected, actual)
        repeat = max(1, args.repeat if n <= 10**6 else args.repeat // 2)
        report(f"numeric stability index, {n:,} values",
               best_of(repeat, lambda: psi(expected, actual, BAND)),
               best_of(repeat, lambda: plain_psi(expected, actual)))

    n = 10**6 // scale
    levels = np.array([f"level {i:02d}" for i in range(50)], dtype=object)
    weights = rng.random(50)
    expected = pd.Series(rng.choice(levels, n, p=weights / weights.sum()))
    actual = pd.Series(rng.choice(levels, n))
    assert psi(expected, actual, BAND) == plain_psi(expected, actual)
    report(f"categorical stability index, {n:,} values",
           best_of(args.repeat, lambda: psi(expected, actual, BAND)),
           best_of(args.repeat, lambda: plain_psi(expected, actual)))

    rows, width = 10**5 // scale, 200
    baseline = pd.DataFrame({f"f{i}": numeric_pair(rng, rows)[0] for i in range(width)})
    incoming = pd.DataFrame({f"f{i}": numeric_pair(rng, rows, shift=i / width)[1] for i in range(width)})
    features = list(baseline.columns)
    drift = DataDriftV2(None, None, baseline, incoming, features)
    ours = drift.compute_numeric_drift(baseline, incoming, features, "psi", BAND, None)
    assert ours == plain_numeric_drift(baseline, incoming, features)
    repeat = max(1, args.repeat // 2)
    report(f"compute_numeric_drift, {width} x {rows:,}",
           best_of(repeat, lambda: drift.compute_numeric_drift(baseline, incoming, features, "psi", BAND, None)),
           best_of(repeat, lambda: plain_numeric_drift(baseline, incoming, features)))


if __name__ == "__main__":
    main()
