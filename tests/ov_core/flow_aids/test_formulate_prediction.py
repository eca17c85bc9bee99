import pickle
import pickletools

import numpy as np
from sklearn.linear_model import LogisticRegression

import ov_core.flow_aids
import ov_core.flow_aids.transformers.formulate_prediction as module


def test_one_class_under_both_paths():
    assert ov_core.flow_aids.FormulatePrediction is module.FormulatePrediction
    assert module.FormulatePrediction.__module__ == "ov_core.flow_aids.transformers.formulate_prediction"


def test_wraps_model_and_pickles_by_its_module_path():
    X = np.array([[0.0], [1.0], [2.0], [3.0]])
    y = np.array([0, 0, 1, 1])
    wrapper = module.FormulatePrediction(LogisticRegression()).fit(X, y)
    assert isinstance(wrapper.model, LogisticRegression)
    assert wrapper.predict(X).tolist() == [0, 0, 1, 1]
    data = pickle.dumps(wrapper)
    opcodes = [arg for _, arg, _ in pickletools.genops(data)]
    assert "ov_core.flow_aids.transformers.formulate_prediction" in opcodes
    back = pickle.loads(data)
    assert type(back) is ov_core.flow_aids.FormulatePrediction
    np.testing.assert_allclose(back.predict_proba(X), wrapper.predict_proba(X))
