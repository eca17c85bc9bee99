"""Errors of the steps name the step, the column and what was wrong, in place of the
data-frame library's own words ("can only concatenate str ...", "Empty data passed ...")."""
import logging

import numpy as np
import pandas as pd
import pytest
from plotly.data import tips

from orvalis.column_fill import FeatureWiseImputation
from orvalis.imputer import Imputer
from orvalis.level_coding import CategoricalEncoderTransformer
from orvalis.segment_apply import GroupWiseTransformer
from orvalis.magnitude_scaling import NumericalTransformation
from orvalis.tail_clip import OutlierHandling

LOG = logging.getLogger("tests.step_errors")

MIXED = pd.DataFrame({"v": [1.0, "a", np.nan, 3.0], "g": ["x", "x", "y", "y"]})


@pytest.mark.parametrize("word, fit", [
    ("mean", lambda: Imputer(pd.DataFrame({"colName": ["v"], "dataType": ["Decimal"],
                                           "imputationStrategy": ["mean"]})).fit(MIXED.copy())),
    ("median", lambda: Imputer(pd.DataFrame({"colName": ["v"], "dataType": ["Decimal"],
                                             "imputationStrategy": ["median"]})).fit(MIXED.copy())),
    ("mean", lambda: FeatureWiseImputation(LOG, pd.DataFrame({"colName": ["v"], "customVarType": ["Decimal"],
                                                              "imputationStrategy": ["mean"]}), "g").fit(MIXED.copy())),
    ("mean", lambda: OutlierHandling(LOG, numeric_features=["v"]).fit(MIXED.copy())),
], ids=["Imputer", "Imputer-median", "FeatureWiseImputation", "OutlierHandling"])
def test_statistic_of_mixed_values_names_step_and_column(word, fit):
    with pytest.raises(TypeError) as info:
        fit()
    step = info.value.args[0].split(":")[0]
    assert info.value.args[0].startswith(
        f"{step}: the {word} of the column 'v' cannot be taken: it holds values of the kind 'mixed' (type object), "
        "not only numbers (")


def test_imputer_failure_leaves_the_table_as_it_was():
    table = pd.DataFrame({"colName": ["v"], "dataType": ["Decimal"], "imputationStrategy": ["mean"]})
    with pytest.raises(TypeError, match="Imputer: the mean of the column 'v'"):
        Imputer(table).fit(MIXED.copy())
    assert "fill_value" not in table


@pytest.mark.parametrize("config, group, columns", [
    ({"onehot": ["day", "sex"]}, "onehot", "columns 'day', 'sex'"),
    ({"ordinal": ["time"]}, "ordinal", "column 'time'"),
])
def test_encoder_fitted_on_a_frame_without_rows(config, group, columns):
    rows = tips().iloc[:0]
    with pytest.raises(ValueError) as info:
        CategoricalEncoderTransformer(LOG, config, []).fit(rows, rows["tip"])
    assert str(info.value) == (f"CategoricalEncoderTransformer: the {group!r} encoding of the {columns} cannot be "
                               "fitted on a frame without rows: there are no categories to learn")


def test_unseen_series_names_the_step_and_the_known_series():
    rows = tips()[["day", "tip"]]
    step = GroupWiseTransformer(["day"], NumericalTransformation(features=["tip"])).fit(rows.copy())
    with pytest.raises(KeyError) as info:
        step.transform(pd.DataFrame({"day": ["Atlantis"], "tip": [1.0]}))
    assert info.value.args[0] == ("GroupWiseTransformer: the series 'Atlantis' was not met at fit, so there is no "
                                  "fitted copy for it; the step knows the series 'Fri', 'Sat', 'Sun', 'Thur'")


@pytest.fixture(scope="module")
def fair_with_text_ages():
    """statsmodels' fair data with `age` read as text, "n/a" where it was not given."""
    from statsmodels.datasets import fair
    data = fair.load_pandas().data
    ages = data["age"].map(lambda a: f"{a:g}").astype(object)
    ages[::7] = "n/a"
    return data.assign(age=ages)


@pytest.mark.parametrize("step, word, fit", [
    ("Imputer", "mean", lambda X: Imputer(pd.DataFrame({"colName": ["age"], "dataType": ["Decimal"],
                                                        "imputationStrategy": ["mean"]})).fit(X)),
    ("FeatureWiseImputation", "median",
     lambda X: FeatureWiseImputation(LOG, pd.DataFrame({"colName": ["age"], "customVarType": ["Decimal"],
                                                        "imputationStrategy": ["median"]}), "religious").fit(X)),
    ("OutlierHandling", "mean", lambda X: OutlierHandling(LOG, numeric_features=["age"]).fit(X)),
])
def test_a_mixed_column_is_described_not_quoted(fair_with_text_ages, step, word, fit):
    """pandas' own message joins every cell of the column (some 25,000 characters here): the
    error names the step, statistic, column and kind, with one example value."""
    with pytest.raises(TypeError) as info:
        fit(fair_with_text_ages.copy())
    message = str(info.value)
    assert message == (f"{step}: the {word} of the column 'age' cannot be taken: it holds values of the kind 'string' "
                       "(type object), not only numbers (for example 'n/a')")
    assert len(message) < 400 and "32" not in message
