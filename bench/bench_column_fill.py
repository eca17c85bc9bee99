"""Times FeatureWiseImputation.fit_transform against the same fills written plainly in pandas.

1,000,000 rows x 10 columns (the group column and nine value columns), 1,000 groups, 5% of
the cells missing. Two pandas versions compute the same overall and per-group statistics:
one fills each column with groupby-transform, the tight one groups once, takes each
statistic of all its columns together (modes from the counts of group and value pairs) and
fills each column from its group's row of that table. All results are compared before
timing.

    .venv/bin/python bench/bench_column_fill.py [--rows N] [--groups G] [--repeat R]

Without --rows it also times 10,000 groups and 10,000,000 rows, so the growth shows.
"""
import argparse
import logging
import time

import numpy as np
import pandas as pd

from orvalis.column_fill import FeatureWiseImputation

BY = "grp"

STRATEGIES = [
    ("x0", "Decimal", "mean"), ("x1", "Decimal", "median"), ("x2", "Integer", "mode"),
    ("x3", "Decimal", "min"), ("x4", "Decimal", "max"), ("x5", "Decimal", "st.dev"),
    ("x6", "Decimal", "mean"), ("x7", "Integer", "median"), ("x8", "Text", "mode"),
]


def make_frame(rows, groups, missing, random_state=1):
    rng = np.random.default_rng(random_state)
    data = {"grp": rng.integers(0, groups, rows).astype(float)}
    for i, (name, _, _) in enumerate(STRATEGIES):
        if name == "x2":
            data[name] = rng.integers(0, 20, rows).astype(float)
        elif name == "x8":
            data[name] = rng.choice(np.array(["red", "green", "blue", "grey"], dtype=object), rows)
        else:
            data[name] = rng.normal(100.0 + i, 15.0, rows)
    frame = pd.DataFrame(data)
    for name in frame.columns:
        frame.loc[rng.random(rows) < missing, name] = None if frame[name].dtype == object else np.nan
    return frame


def strategy_table():
    rows = [("grp", "Categorical", "mode")] + STRATEGIES
    return pd.DataFrame(rows, columns=["colName", "customVarType", "imputationStrategy"])


def first_mode(series):
    modes = series.mode()
    return modes.iloc[0] if len(modes) else np.nan


def round_by_type(value, dtype):
    if dtype == "Decimal":
        return value.round(2)
    if dtype == "Integer":
        return value.round(0)
    return value


def plain_pandas(X):
    """The same fills: group gaps from the overall mode, then per-group statistics."""
    X[BY] = X[BY].fillna(first_mode(X[BY]))
    grouped = X.groupby(BY)
    for name, dtype, word in STRATEGIES:
        if word == "mode":
            stat = X[BY].map(grouped[name].agg(first_mode))
        else:
            stat = grouped[name].transform({"st.dev": "std"}.get(word, word))
        X[name] = X[name].fillna(round_by_type(stat, dtype))
    return X


def tight_pandas(X):
    """The same fills, each statistic taken once for all its columns, then mapped onto the rows."""
    X[BY] = X[BY].fillna(first_mode(X[BY]))
    grouped = X.groupby(BY)
    by_word = {}
    for name, _, word in STRATEGIES:
        by_word.setdefault(word, []).append(name)
    stats = {}
    for word, names in by_word.items():
        if word == "mode":
            for name in names:
                counts = X.groupby([BY, name]).size().rename("n").reset_index()
                counts = counts.sort_values([BY, "n", name], ascending=[True, False, True])
                stats[name] = counts.drop_duplicates(BY).set_index(BY)[name]
        else:
            table = grouped[names].agg({"st.dev": "std"}.get(word, word))
            for name in names:
                stats[name] = table[name]
    for name, dtype, _ in STRATEGIES:
        X[name] = X[name].fillna(X[BY].map(round_by_type(stats[name], dtype)))
    return X


def best_of(repeat, frame, action):
    times = []
    for _ in range(repeat):
        X = frame.copy()
        start = time.perf_counter()
        action(X)
        times.append(time.perf_counter() - start)
    return min(times)


def run(rows, groups, missing, repeat):
    frame = make_frame(rows, groups, missing)
    table = strategy_table()
    logger = logging.getLogger("bench")

    def ours(X):
        return FeatureWiseImputation(logger, table, BY).fit_transform(X)

    ours_result, pandas_result = ours(frame.copy()), plain_pandas(frame.copy())
    pd.testing.assert_frame_equal(ours_result, pandas_result)
    pd.testing.assert_frame_equal(ours_result, tight_pandas(frame.copy()))

    t_ours = best_of(repeat, frame, ours)
    t_pandas = best_of(repeat, frame, plain_pandas)
    t_tight = best_of(repeat, frame, tight_pandas)
    print(f"rows {rows:,}  columns {frame.shape[1]}  groups {groups:,}  "
          f"missing {missing:.0%}  best of {repeat}")
    print(f"FeatureWiseImputation.fit_transform  {t_ours:8.3f} s")
    print(f"pandas groupby-transform             {t_pandas:8.3f} s")
    print(f"pandas, each statistic once          {t_tight:8.3f} s")
    print(f"ratio (pandas / ours)                {t_pandas / t_ours:8.2f}")
    print(f"ratio (tight pandas / ours)          {t_tight / t_ours:8.2f}")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, help="one frame of this many rows (default: the three frames)")
    parser.add_argument("--groups", type=int, default=1_000)
    parser.add_argument("--missing", type=float, default=0.05)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    if args.rows:
        run(args.rows, args.groups, args.missing, args.repeat)
        return
    # The default frame, then more groups and ten times the rows, to show the growth.
    run(1_000_000, 1_000, args.missing, args.repeat)
    run(1_000_000, 10_000, args.missing, args.repeat)
    run(10_000_000, 1_000, args.missing, 1)


if __name__ == "__main__":
    main()
