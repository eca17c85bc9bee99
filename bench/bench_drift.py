"""Times the data drift measures of DataDriftV2 against the same arithmetic written plainly
with pandas and numpy.

- the numeric stability index on 1e5, 1e6 and 1e7 values (1% missing, incoming shifted);
- the categorical stability index on 1e6 values over 50 levels;
- compute_numeric_drift over 200 features x 1e5 rows.

Each pair of results is compared before timing (they must be identical).

    .venv/bin/python bench/bench_drift.py [--repeat R] [--quick]
"""
import argparse
import timeit

import numpy as np
import pandas as pd

from app.modules.drift.input_shift import DataDriftV2

from tests.app.modules.drift.plain_drift import plain_numeric_drift, plain_psi

BAND = ">0.2"


def numeric_pair(rng, n, shift=0.25, missing=0.01):
    expected = rng.normal(0, 1, n)
    actual = rng.normal(shift, 1.1, n)
    expected[rng.random(n) < missing] = np.nan
    actual[rng.random(n) < missing] = np.nan
    return pd.Series(expected), pd.Series(actual)


def best_of(repeat, action):
    return min(timeit.repeat(action, number=1, repeat=repeat))


def report(label, ours, plain):
    print(f"{label:<46} ours {ours * 1e3:9.2f} ms   pandas {plain * 1e3:9.2f} ms   ratio {plain / ours:7.2f}")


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
        assert psi(expected, actual, BAND) == plain_psi(expected, actual, BAND)
        repeat = max(1, args.repeat if n <= 10**6 else args.repeat // 2)
        report(f"numeric stability index, {n:,} values",
               best_of(repeat, lambda: psi(expected, actual, BAND)),
               best_of(repeat, lambda: plain_psi(expected, actual, BAND)))

    n = 10**6 // scale
    levels = np.array([f"level {i:02d}" for i in range(50)], dtype=object)
    weights = rng.random(50)
    expected = pd.Series(rng.choice(levels, n, p=weights / weights.sum()))
    actual = pd.Series(rng.choice(levels, n))
    assert psi(expected, actual, BAND) == plain_psi(expected, actual, BAND)
    report(f"categorical stability index, {n:,} values",
           best_of(args.repeat, lambda: psi(expected, actual, BAND)),
           best_of(args.repeat, lambda: plain_psi(expected, actual, BAND)))

    rows, width = 10**5 // scale, 200
    baseline = pd.DataFrame({f"f{i}": numeric_pair(rng, rows)[0] for i in range(width)})
    incoming = pd.DataFrame({f"f{i}": numeric_pair(rng, rows, shift=i / width)[1] for i in range(width)})
    features = list(baseline.columns)
    drift = DataDriftV2(None, None, baseline, incoming, features)
    ours = drift.compute_numeric_drift(baseline, incoming, features, "psi", BAND, None)
    assert ours == plain_numeric_drift(baseline, incoming, features, BAND)
    repeat = max(1, args.repeat // 2)
    report(f"compute_numeric_drift, {width} x {rows:,}",
           best_of(repeat, lambda: drift.compute_numeric_drift(baseline, incoming, features, "psi", BAND, None)),
           best_of(repeat, lambda: plain_numeric_drift(baseline, incoming, features, BAND)))


if __name__ == "__main__":
    main()
