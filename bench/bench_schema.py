"""Times the schema of a frame (DataFrameSchema.get_output_schema) against the same type
inference written plainly in pandas, and the schema with the frame formatted to it
(get_formatted_data_and_schema) against the schema alone.

1,000,000 rows x 10 columns: integers, decimals, whole numbers stored as floats, booleans,
datetime64, and five text columns (categories, dates in text, "true"/"false" words, numbers
in text, free text), 2% of the text cells missing. The pandas version applies the same rule
(dtype first; for text: booleans, numbers, dates, then free text / cardinality) with
pd.to_numeric, pd.to_datetime and nunique. Both give the same type words, and the formatted
frame equals the same formatting done plainly in pandas (to_numeric, stripped lower-case truth
words, to_datetime), both checked before timing.

    .venv/bin/python bench/bench_schema.py [--rows N] [--repeat R]
"""
import argparse
import time

import numpy as np
import pandas as pd

from ov_core.tabular_data.transformers.build_schema import DataFrameSchema


def make_frame(rows, random_state=1):
    rng = np.random.default_rng(random_state)
    frame = pd.DataFrame(
        {
            "int": rng.integers(0, 1000, rows),
            "dec": rng.normal(size=rows),
            "whole": rng.integers(0, 50, rows).astype(float),
            "flag": rng.random(rows) < 0.3,
            "stamp": pd.date_range("2020-01-01", periods=rows, freq="min"),
            "city": rng.choice(np.array(["Oslo", "Rome", "Lima", "Kyiv", "Pune"], dtype=object), rows),
            "day": rng.choice(np.array(["2021-03-04", "2021-03-05 10:30", "04/05/2021"], dtype=object), rows),
            "yes": rng.choice(np.array(["true", "false", "TRUE"], dtype=object), rows),
            "qty": pd.Series(rng.integers(1, 10**6, rows)).astype(str).to_numpy(dtype=object),
            "note": rng.choice(np.array(["late delivery again today", "fine", "box was broken on arrival"],
                                        dtype=object), rows),
        }
    )
    for name in ["city", "day", "yes", "qty", "note"]:
        frame.loc[rng.random(rows) < 0.02, name] = None
    return frame


def pandas_types(frame):
    words = []
    for name in frame.columns:
        s = frame[name]
        if pd.api.types.is_categorical_dtype(s):
            words.append("Categorical")
        elif pd.api.types.is_bool_dtype(s):
            words.append("Boolean")
        elif pd.api.types.is_datetime64_any_dtype(s):
            words.append("Datetime")
        elif pd.api.types.is_integer_dtype(s):
            words.append("Integer")
        elif pd.api.types.is_float_dtype(s):
            v = s.dropna()
            words.append("Integer" if len(v) and np.isfinite(v).all() and (v % 1 == 0).all() else "Decimal")
        else:
            text = s.dropna().astype(str).str.strip()
            text = text[text != ""]
            numbers = pd.to_numeric(text, errors="coerce")
            if len(text) == 0:
                words.append("Categorical")
            elif text.str.lower().isin(["true", "false"]).all():
                words.append("Boolean")
            elif numbers.notna().all() and not text.str.match(r"[+-]?0\d").any():
                words.append("Integer" if (numbers % 1 == 0).all() else "Decimal")
            elif pd.to_datetime(text, errors="coerce").notna().all():
                words.append("Datetime")
            elif text.str.split().str.len().mean() > 3:
                words.append("Text")
            else:
                distinct = text.nunique()
                words.append("Text" if distinct > 50 and 2 * distinct > len(text) else "Categorical")
    return words


TRUTH_WORDS = {"true": True, "1": True, "1.0": True, "false": False, "0": False, "0.0": False}


def pandas_formatted(frame, words):
    """The frame formatted to its type words, plainly in pandas."""
    out = {}
    for name, word in zip(frame.columns, words):
        s = frame[name]
        if word in ("Integer", "Decimal"):
            values = s if pd.api.types.is_numeric_dtype(s) else pd.to_numeric(s, errors="coerce")
            if word == "Integer" and not values.isna().any():
                if pd.api.types.is_integer_dtype(values):
                    out[name] = values
                    continue
                if (values % 1 == 0).all() and (values.abs() < 2.0**53).all():
                    out[name] = values.astype("int64")
                    continue
            out[name] = values.astype("float64")
        elif word == "Boolean" and s.dtype == object:
            mapped = s.astype(str).str.strip().str.lower().map(TRUTH_WORDS).where(s.notna(), np.nan)
            out[name] = mapped.astype(bool) if not mapped.isna().any() else mapped.astype(object)
        elif word == "Datetime" and s.dtype == object:
            distinct = s.dropna().unique()
            out[name] = pd.to_datetime(s.map(dict(zip(distinct, pd.to_datetime(distinct)))))
        else:
            out[name] = s
    return pd.DataFrame(out, index=frame.index)


def best_of(repeat, action):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    frame = make_frame(args.rows)
    ours = DataFrameSchema.get_output_schema(frame)["dataType"].tolist()
    theirs = pandas_types(frame)
    assert ours == theirs, (ours, theirs)

    schema, formatted = DataFrameSchema(None).get_formatted_data_and_schema(frame)
    pd.testing.assert_frame_equal(formatted, pandas_formatted(frame, ours), check_exact=True)
    assert schema["memType"].tolist() == [str(t) for t in formatted.dtypes]

    # Schema alone and schema with formatting side by side, in turns.
    schema_times, formatted_times = [], []
    for _ in range(args.repeat):
        schema_times.append(best_of(1, lambda: DataFrameSchema.get_output_schema(frame)))
        formatted_times.append(best_of(1, lambda: DataFrameSchema(None).get_formatted_data_and_schema(frame)))
    schema_time, formatted_time = min(schema_times), min(formatted_times)
    pandas_time = best_of(args.repeat, lambda: pandas_types(frame))
    print(f"frame: {len(frame):,} rows x {frame.shape[1]} columns; types: {', '.join(ours)}")
    print(f"get_output_schema (type inference):       {schema_time:8.3f} s")
    print(f"plain pandas, same inference:             {pandas_time:8.3f} s")
    print(f"ratio pandas / ours:                      {pandas_time / schema_time:8.1f} x")
    print(f"get_formatted_data_and_schema (+ format): {formatted_time:8.3f} s")
    print(f"ratio formatted / schema alone:           {formatted_time / schema_time:8.2f} x")


if __name__ == "__main__":
    main()
