"""The drift arithmetic written plainly with pandas and numpy: what the tests and the
benchmark compare the drift object's measures with."""
import numpy as np
import pandas as pd

LEVELS = np.arange(0, 1.1, 0.1)


def plain_psi(expected, actual, band, frequency_computed=False):
    """The stability index: decile bins or baseline categories (missing values in no
    category), shares over the sample lengths, (a - e) * ln(1 + a / e) summed without the
    undefined terms, rounded, banded; infinity reported as 0.2."""
    if frequency_computed:
        e, a = expected, actual
    else:
        if expected.dtype.kind in "iuf":
            quantiles = pd.DataFrame({"quant": LEVELS, "value": expected.quantile(LEVELS).values})
            edges = quantiles.groupby("value")["quant"].max().reset_index().set_index("quant")["value"].values
            if len(edges) < 2:
                raise ValueError("fewer than two distinct baseline values")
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
    word = band.lower()
    drifted = False
    if word in (">0.2", ">0.20"):
        drifted = value >= 0.2
    if word == "0.1-0.2":
        drifted = 0.1 <= value < 0.2
    elif word == "<0.1":
        drifted = value < 0.1
    return (0.2 if np.isinf(value) else float(value)), bool(drifted)


def plain_numeric_drift(baseline_df, incoming_df, features, band):
    """compute_numeric_drift with the stability index, feature by feature."""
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
