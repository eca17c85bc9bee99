"""The drift arithmetic written plainly with pandas and numpy: what the tests and the
benchmark compare the drift object's measures with."""
import numpy as np
import pandas as pd

LEVELS = np.arange(0, 1.1, 0.1)


def plain_psi(expected, actual, band, frequency_computed=False):
    """The stability index: decile bins with open outer ends, or baseline categories
    (missing values in no category) with the incoming values of no category pooled under one
    key whose baseline share is one value's; shares over the sample lengths,
    (a - e) * ln(1 + a / e) summed without the undefined terms, rounded, banded; infinity
    reported as 0.2. Share tables pool the incoming keys the baseline table lacks under one
    key whose baseline share is the smallest positive one."""
    pooled = None  # (baseline share, incoming share) of the pooled key
    if frequency_computed:
        e, a = expected, actual
        unseen = a[~a.index.isin(e.index)].dropna()
        if not e.index.equals(a.index):
            e, a = e.align(a, join="outer")
        positive = e[e.index.isin(expected.index) & (e > 0)]
        if unseen.sum() > 0 and len(positive):
            pooled = positive.min(), unseen.sum()
    else:
        if expected.dtype.kind in "iuf":
            quantiles = pd.DataFrame({"quant": LEVELS, "value": expected.quantile(LEVELS).values})
            edges = quantiles.groupby("value")["quant"].max().reset_index().set_index("quant")["value"].values
            if len(edges) < 2:
                raise ValueError("fewer than two distinct baseline values")
            e = pd.cut(expected, edges, include_lowest=True).value_counts()
            a = pd.cut(actual.astype(float).clip(edges[0], edges[-1]), edges, include_lowest=True).value_counts()
        else:
            categories = expected.dropna().unique()
            e = pd.Series(pd.Categorical(expected, categories=categories)).value_counts(sort=False)
            codes = pd.Categorical(actual, categories=categories).codes
            unseen = int(((codes == -1) & ~pd.isna(actual)).sum())
            a = pd.Series(pd.Categorical(actual, categories=categories)).value_counts(sort=False)
            if unseen:
                pooled = 1 / len(expected), unseen / len(actual)
        e = e.sort_index(ascending=False).astype(float) / len(expected)
        a = a.sort_index(ascending=False).astype(float) / len(actual)
    with np.errstate(divide="ignore", invalid="ignore"):
        terms = ((a - e) * np.log(1 + a / e)).to_numpy()
        if pooled is not None:
            pe, pa = pooled
            terms = np.append(terms, (pa - pe) * np.log(1 + pa / pe))
        value = np.round(np.nansum(terms), 2)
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
