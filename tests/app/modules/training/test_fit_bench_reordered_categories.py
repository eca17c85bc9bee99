"""A stored tips task whose preparation step one-hot encodes categories and then generates
a feature refits on the same rows in reverse order: the encoder meets the categories in
another order, and the generated-feature step keeps the column order it recorded."""
import pandas as pd
from plotly.data import tips
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline

from app.modules.training.fit_bench import TrainingUtilities
from modules.readwritedata.artifact_io import read_object, write_object
from orvalis.combo_maker import AutoGenerateTransformer
from orvalis.level_coding import CategoricalEncoderTransformer
from ov_core.tabular_data.transformers.type_transformer import TypeTransformer

from .conftest import LOG

FEATURES = ["total_bill", "sex", "smoker", "day", "time", "size"]


def preparation():
    return Pipeline([
        ("level_coding", CategoricalEncoderTransformer(LOG, {"onehot": ["day", "sex"]}, [])),
        ("auto_bill_and_size", AutoGenerateTransformer(LOG, {"taskType": "multiply", "featureNames": ["total_bill", "size"]})),
    ])


def stored_tips_task(tmp_path):
    """The task as training first stored it: fitted on tips in their own row order."""
    rows = tips()
    pipeline = Pipeline([("typecast", TypeTransformer(LOG)), ("training_data_prep", preparation())])
    typed = pipeline.named_steps["typecast"].fit(rows.copy()).transform(rows.copy())
    pipeline.named_steps["training_data_prep"].fit_transform(typed[sorted(FEATURES)], typed["tip"])
    path = str(tmp_path / "task_pipeline.pkl")
    write_object(pipeline, path)
    return read_object(path)


def test_preparation_refits_on_categories_in_another_order():
    rows = tips()[sorted(FEATURES)]
    prep = preparation()
    first = prep.fit_transform(rows.copy())
    again = prep.fit_transform(rows.iloc[::-1].copy())
    assert list(again.columns) == list(first.columns)
    assert list(first.columns) == prep.named_steps["auto_bill_and_size"].output_schema["colName"].tolist()
    pd.testing.assert_frame_equal(again.loc[first.index], first)


def test_stored_task_refits_reversed_rows(tmp_path):
    pipeline = stored_tips_task(tmp_path)
    recorded = pipeline.named_steps["training_data_prep"].named_steps["auto_bill_and_size"].output_schema.copy()
    t = TrainingUtilities(logger=LOG, dependent_var="tip", independent_feature_list=FEATURES, test_size=25,
                          algo_type="regression", inverse_log_value=None, n_splits=2)
    out = t.refit_or_transform(pipeline, LinearRegression(), "file", True, str(tmp_path), None, None, None,
                               "linear regression", df=tips().iloc[::-1].reset_index(drop=True))
    assert isinstance(out, dict), out
    step = out["pipeline"].named_steps["training_data_prep"].named_steps["auto_bill_and_size"]
    pd.testing.assert_frame_equal(step.output_schema, recorded)
    names = recorded["colName"].tolist()
    assert sorted(out["X_train"].columns) == sorted(names)
    assert {"day___Sat", "day___Sun", "total_bill_multiply_size"} <= set(names)
