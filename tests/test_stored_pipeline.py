"""A task-like pipeline made of transformers from across the package is written with the
object store, read back in a fresh interpreter (as a later run would) and gives the same
output; the stream names every class by its module path."""
import logging
import pickletools
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline

from modules.readwritedata.artifact_io import read_object, write_object
from orvalis.calendar_parts import DateTransformer
from orvalis.combo_maker import AutoGenerateTransformer
from orvalis.imputer import Imputer
from orvalis.level_coding import CategoricalEncoderTransformer
from orvalis.row_gate import ConditionalFiltering
from orvalis.skew_damping import LogTransformation
from orvalis.text_swap import StringReplacementTransformer

LOG = logging.getLogger("tests.stored_pipeline")


def frame():
    rng = np.random.RandomState(0)
    n = 40
    return pd.DataFrame(
        {
            "amount": rng.uniform(1, 100, n).round(2),
            "qty": rng.randint(1, 9, n).astype(float),
            "shop": rng.choice(["north", "south", "east"], n),
            "size": rng.choice(["low", "high"], n),
            "day": pd.date_range("2021-01-01", periods=n, freq="D"),
        },
        index=np.arange(100, 100 + n),
    ).assign(qty=lambda f: f.qty.where(f.index % 7 != 0))


def pipeline():
    strategies = pd.DataFrame(
        [{"colName": "qty", "dataType": "Decimal", "missing": 1, "imputationStrategy": "median"}]
    )
    steps = [
        ("imputer", Imputer(strategies)),
        ("text_swap", StringReplacementTransformer(LOG, [{"featureName": "shop", "fromText": "east", "toText": "west"}])),
        ("row_gate", ConditionalFiltering(LOG, [{"method": "greaterThan", "featureName": "amount", "dataType": "Decimal", "value": 5}])),
        ("auto_sum", AutoGenerateTransformer(LOG, {"taskType": "addition", "featureNames": ["amount", "qty"]})),
        ("date_component_generate", DateTransformer(LOG, {"featureNames": ["day"]}, {"day": ["month", "day_name"]})),
        ("level_coding", CategoricalEncoderTransformer(LOG, {"onehot": ["shop", "day___day_name"], "ordinal": ["size"]},
                                                       [{"col": "size", "mapping": {"low": 1, "high": 2}}])),
        ("skew_damping", LogTransformation({"scalarValue": 1, "logTransformationColumns": ["amount"]})),
    ]
    return Pipeline(steps)


def test_pipeline_round_trip_through_the_object_store(tmp_path):
    X = frame()
    fitted = pipeline()
    expected = fitted.fit_transform(X.copy())
    assert {"amount_addition_qty", "shop___west", "day___day_name___Monday", "size"} <= set(expected.columns)
    assert len(expected) < len(X) and not expected.qty.isna().any()
    model = LinearRegression().fit(expected.select_dtypes("number"), np.arange(len(expected)))
    target = tmp_path / "pipeline.pkl"
    write_object(fitted, str(target))

    # The stream names each class by its module path, as stored pipelines must.
    names = {arg for op, arg, _ in pickletools.genops(target.read_bytes()) if isinstance(arg, str)}
    for module in ("orvalis.imputer", "orvalis.text_swap", "orvalis.row_gate", "orvalis.combo_maker",
                   "orvalis.calendar_parts", "orvalis.level_coding", "orvalis.skew_damping"):
        assert module in names

    X.to_pickle(tmp_path / "data.pkl")
    expected.to_pickle(tmp_path / "expected.pkl")
    write_object(model, str(tmp_path / "model.sav"))
    script = textwrap.dedent(
        f"""
        import pandas as pd
        from modules.readwritedata.artifact_io import read_object
        pipe = read_object({str(target)!r})
        model = read_object({str(tmp_path / "model.sav")!r})
        X = pd.read_pickle({str(tmp_path / "data.pkl")!r})
        out = pipe.transform(X)
        pd.testing.assert_frame_equal(out, pd.read_pickle({str(tmp_path / "expected.pkl")!r}))
        print(type(pipe).__name__, len(out), model.predict(out.select_dtypes("number")).shape[0])
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=str(tmp_path), timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split()[-3:] == ["Pipeline", str(len(expected)), str(len(expected))]


def test_read_back_in_process_is_a_fresh_object(tmp_path):
    fitted = pipeline().fit(frame().copy())
    write_object(fitted, str(tmp_path / "pipeline.pkl"))
    first, second = read_object(str(tmp_path / "pipeline.pkl")), read_object(str(tmp_path / "pipeline.pkl"))
    assert first is not second and first.steps[0][1] is not second.steps[0][1]
    assert type(first.named_steps["level_coding"]) is CategoricalEncoderTransformer
