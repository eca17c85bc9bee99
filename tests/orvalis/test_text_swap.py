"""String replacement: whole-value, per-column replacement rules."""
import inspect
import pickle

import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.pipeline import Pipeline

from orvalis.text_swap import StringReplacementTransformer

NOT_FITTED = (
    "This StringReplacementTransformation instance is not fitted \n"
    "                yet. \n"
    "        Call 'fit' with appropriate arguments before using this estimator."
)


def rule(column, old, new):
    return {"featureName": column, "fromText": old, "toText": new}


@pytest.mark.parametrize(
    "rules, column, expected",
    [
        # The last rule for a column and value wins.
        ([rule("a", "A", "B"), rule("a", "A", "C")], ["A", "x"], ["C", "x"]),
        # Replacements do not chain: A->B and B->C turn A into B, not C.
        ([rule("a", "A", "B"), rule("a", "B", "C")], ["A", "B", "C"], ["B", "C", "C"]),
        ([rule("a", "B", "C"), rule("a", "A", "B")], ["A", "B"], ["B", "C"]),
        # Whole values only, no patterns.
        ([rule("a", "cat", "dog")], ["cat", "concat", "cat food", "Cat"], ["dog", "concat", "cat food", "Cat"]),
        ([rule("a", ".*", "any")], ["x", ".*"], ["x", "any"]),
        # No conversion between text and numbers.
        ([rule("a", "5", "five")], [5, "5", 5.0], [5, "five", 5.0]),
        ([rule("a", 5, "five")], [5, "5"], ["five", "5"]),
    ],
)
def test_rules_on_one_column(rules, column, expected):
    X = pd.DataFrame({"a": column})
    assert StringReplacementTransformer(None, rules).transform(X)["a"].tolist() == expected


def test_rules_per_column_and_absent_column():
    X = pd.DataFrame({"a": ["x", "y"], "b": ["x", "y"], "c": ["x", "y"]})
    rules = [rule("a", "x", "A"), rule("missing", "x", "M"), rule("b", "x", "B")]
    out = StringReplacementTransformer(None, rules).transform(X)
    assert out is X
    assert X.to_dict("list") == {"a": ["A", "y"], "b": ["B", "y"], "c": ["x", "y"]}


def test_fit_records_columns_and_transform_needs_no_fit():
    rules = [rule("a", "x", "1"), rule("b", "x", "2"), rule("a", "y", "3")]
    step = StringReplacementTransformer("log", rules)
    assert not hasattr(step, "input_features")
    X = pd.DataFrame({"a": ["x", "y"]})
    step.transform(X)
    assert X["a"].tolist() == ["1", "3"] and not hasattr(step, "input_features")

    assert step.fit(None) is step
    assert step.input_features == ["a", "b", "a"]
    assert step.logger == "log" and step.output_schema == [] and step.string_obj is rules


def test_rules_are_read_live_from_the_callers_list():
    rules = [rule("a", "x", "1")]
    step = StringReplacementTransformer(None, rules)
    rules.append(rule("a", "y", "2"))
    assert step.transform(pd.DataFrame({"a": ["x", "y"]}))["a"].tolist() == ["1", "2"]
    rules.clear()
    with pytest.raises(NotFittedError):
        step.transform(pd.DataFrame({"a": ["x"]}))


def test_no_rules_is_not_fitted_even_after_fit():
    step = StringReplacementTransformer(None, [])
    assert step.fit(pd.DataFrame()).input_features == []
    X = pd.DataFrame({"a": ["x"]})
    with pytest.raises(NotFittedError) as info:
        step.fit_transform(X)
    assert str(info.value) == NOT_FITTED


@pytest.mark.parametrize("missing", ["featureName", "fromText", "toText"])
def test_rule_without_a_key(missing):
    bad = rule("a", "x", "z")
    del bad[missing]
    step = StringReplacementTransformer(None, [rule("a", "y", "Y"), bad])
    step.input_features = ["before"]
    X = pd.DataFrame({"a": ["x", "y"]})
    with pytest.raises(KeyError, match=missing):
        step.transform(X)
    assert X["a"].tolist() == ["x", "y"]
    if missing == "featureName":
        with pytest.raises(KeyError, match=missing):
            step.fit(X)
        assert step.input_features == ["before"]
    else:
        step.fit(X)
        assert step.input_features == ["a", "a"]


def test_fit_transform_ignores_extra_arguments():
    rules = [rule("a", "x", "1")]
    plain, extra = pd.DataFrame({"a": ["x", "q"]}), pd.DataFrame({"a": ["x", "q"]})
    one, two = StringReplacementTransformer(None, rules), StringReplacementTransformer(None, rules)
    assert one.fit_transform(plain) is plain
    assert two.fit_transform(extra, None, sample_weight=[1, 2], anything="x") is extra
    pd.testing.assert_frame_equal(plain, extra)
    assert one.input_features == two.input_features == ["a"]


def test_estimator_shape_and_pickle_in_pipeline():
    assert str(inspect.signature(StringReplacementTransformer.__init__)) == "(self, logger, string_obj)"
    assert str(inspect.signature(StringReplacementTransformer.fit_transform)) == "(self, X, y=None, **fit_params)"
    rules = [rule("city", "NYC", "New York")]
    step = StringReplacementTransformer(None, rules)
    assert step.get_params() == {"logger": None, "string_obj": rules}
    assert clone(step).string_obj == rules

    pipe = Pipeline([("text_swap", step)]).fit(pd.DataFrame({"city": ["x"]}))
    restored = pickle.loads(pickle.dumps(pipe))
    swapped = restored.named_steps["text_swap"]
    assert type(swapped) is StringReplacementTransformer
    assert vars(swapped) == vars(step)
    out = restored.transform(pd.DataFrame({"city": ["NYC", "LA"]}))
    assert out["city"].tolist() == ["New York", "LA"]
