import subprocess
import sys

import numpy as np
import pytest
from sklearn.decomposition import PCA, FactorAnalysis, TruncatedSVD

import orvalis


def test_index_names_and_lazy_loading():
    assert {"GroupWiseTransformer", "SqlTransformer", "NumericalTransformation",
            "get_decomposition_results"} <= set(dir(orvalis))
    # Importing the package or one transformer module loads no other transformer module.
    code = (
        "import sys, orvalis, orvalis.mishaps; "
        "print(sorted(m for m in sys.modules if m.startswith('orvalis.')))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd="/")
    assert out.stdout.strip() == "['orvalis.mishaps']"
    with pytest.raises(AttributeError):
        orvalis.NoSuchName


@pytest.mark.parametrize("step", [PCA(n_components=2), FactorAnalysis(n_components=3), TruncatedSVD(n_components=2)])
def test_decomposition_names(step):
    X = np.random.RandomState(0).rand(20, 4)
    step.fit(X)
    result = orvalis.get_decomposition_results(step, prior_column_names=["a", "b", "c", "d"])
    assert result["column_names"] == list(step.get_feature_names_out())
    assert len(result["column_names"]) == step.n_components
