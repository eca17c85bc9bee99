"""scikit-learn's estimator checks for the core transformers.

The numeric scaling step (feature mode) and the group-wise transformer work on frames only,
so they run behind test-only adapters that turn the checks' arrays into frames: columns
x0..xn for the scaling step, a (row, series) index with one series for the group-wise
transformer. Not checked: the SQL source step, which never looks at its input and reads a
database instead, and the scaling step's target mode, which reads any input as one column
by design (an n-by-m array becomes n*m rows).

Every check a transformer fails on purpose (its stored form, its frame-only input ...) is
declared in KNOWN_FAILURES with the reason, and runs as a strict xfail: a check that starts
to pass shows up.
"""
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import check_estimator

from orvalis.magnitude_scaling import NumericalTransformation
from orvalis.segment_apply import GroupWiseTransformer
from orvalis.skew_damping import LogTransformation


def _columns(X):
    X = np.asarray(X)
    return pd.DataFrame(X, columns=[f"x{i}" for i in range(X.shape[1])]) if X.ndim == 2 else X


def _one_series(X):
    X = np.asarray(X)
    if X.ndim != 2:
        return X
    index = pd.MultiIndex.from_arrays([np.arange(len(X)), np.zeros(len(X), dtype=int)])
    return pd.DataFrame(X, index=index)


class FramedScaling(NumericalTransformation):
    """Test-only adapter: the scaling step in feature mode, fed frames."""

    def fit(self, X, y=None):
        return super().fit(_columns(X), y)

    def transform(self, X, y=None):
        return super().transform(_columns(X), y).to_numpy()

    def inverse_transform(self, X, y=None):
        return super().inverse_transform(_columns(X), y).to_numpy()


class FramedGroupWise(GroupWiseTransformer):
    """Test-only adapter: the group-wise transformer, fed frames with one series."""

    def fit(self, X, y=None):
        return super().fit(_one_series(X), y)

    def transform(self, X, y=None):
        return super().transform(_one_series(X), y).to_numpy()

    def inverse_transform(self, X, y=None):
        return super().inverse_transform(_one_series(X), y).to_numpy()


ESTIMATORS = {
    "log": LogTransformation({"scalarValue": 1, "logTransformationColumns": []}),
    "scaling": FramedScaling(),
    "groupwise": FramedGroupWise(["series"], StandardScaler()),
}

ALL = set(ESTIMATORS)

# check name -> (the estimators it fails for, why they fail it on purpose)
KNOWN_FAILURES = {
    "check_no_attributes_set_in_init": (
        ALL, "constructors derive attributes that are part of the stored form "
             "(scalar_value, output_schema, _transformer_dict, timeseries_id_levels)"),
    "check_fit_check_is_fitted": (ALL, "fitted state keeps its stored names, none ends in '_'"),
    "check_n_features_in": (ALL, "no n_features_in_: the attributes are the stored form"),
    "check_estimators_nan_inf": (ALL, "inputs are not validated; NaN flows through"),
    "check_estimators_empty_data_messages": (
        ALL, "no input validation: empty data give the library's own error or none"),
    "check_fit1d": (ALL, "no input validation: 1-D data are accepted or fail in the frame library"),
    "check_fit2d_predict1d": (ALL, "no input validation of 1-D data at transform"),
    "check_parameters_default_constructible": (
        ALL, "required record (log), shared list default for features (scaling), "
             "timeseries_ids must have a length (group-wise)"),
    "check_transformers_unfitted": (
        {"log", "groupwise"},
        "the logarithm only tests its record; the group-wise step raises KeyError for an unknown series"),
    "check_complex_data": ({"log"}, "complex values are mapped, not refused"),
    "check_dtype_object": ({"log"}, "object columns reach numpy's log unchanged"),
    "check_transformer_data_not_an_array": ({"log"}, "array-likes are mapped as given, not converted"),
    "check_transformer_general": (
        {"log", "scaling"}, "arrays are mapped whole (log); a second fit keeps the learned features"),
    "check_dont_overwrite_parameters": ({"log", "scaling"}, "fit records input_features / features"),
    "check_estimators_overwrite_params": ({"scaling"}, "an empty features list is filled at the first fit"),
    "check_estimator_sparse_data": ({"scaling", "groupwise"}, "frames only: sparse input fails in pandas"),
}


def _name(check):
    return getattr(check, "func", check).__name__


def _cases():
    for label, estimator in ESTIMATORS.items():
        for instance, check in check_estimator(estimator, generate_only=True):
            name = _name(check)
            failing, reason = KNOWN_FAILURES.get(name, (set(), ""))
            marks = [pytest.mark.xfail(reason=reason, strict=True)] if label in failing else []
            yield pytest.param(instance, check, id=f"{label}-{name}", marks=marks)


@pytest.mark.parametrize("estimator, check", list(_cases()))
def test_estimator_check(estimator, check):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        check(estimator)
