import subprocess
import sys

import pytest

NAMES = [
    ("ov_core.tabular_data.transformers.build_schema", "DataFrameSchema"),
    ("ov_core.flow_aids", "PipelineHelpers"),
    ("ov_core.flow_aids", "get_named_transformer_recursively"),
    ("ov_core.flow_aids", "FormulatePrediction"),
    ("ov_core.tabular_data", "calculate_statistics"),
    ("ov_core.plotting", "PlotText"),
    ("ov_core.plotting", "Bar"),
    ("ov_core.tabular_data.transformers.type_transformer", "TypeTransformer"),
    ("ov_core.tabular_data.transformers.merge_transformation", "MergeTransformation"),
    ("ov_core.information_extraction.transformers.rule_based_matcher", "RuleBasedMatcher"),
    ("ov_core.information_extraction.transformers.sentiment_analyzer", "SentimentAnalyzer"),
    ("ov_core.information_extraction.transformers.text_cleaning", "TextCleaning"),
    ("ov_core.information_extraction.transformers.text_summarization", "TextSummarization"),
    ("ov_core.information_extraction.transformers.text_tagger", "TextTagger"),
    ("ov_core.information_extraction.transformers.word_embedder", "WordEmbedder"),
    ("ov_core.flow_aids.transformers.formulate_prediction", "FormulatePrediction"),
]


def test_names_import_in_a_fresh_interpreter():
    code = "\n".join(
        f"from {module} import {name} as x; assert x.__module__.startswith('ov_core'), {name!r}"
        for module, name in NAMES)
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize("module, name", [n for n in NAMES if n[1][0].isupper()])
def test_class_pickles_by_reference(module, name):
    import importlib
    import pickle

    cls = getattr(importlib.import_module(module), name)
    assert pickle.loads(pickle.dumps(cls)) is cls
