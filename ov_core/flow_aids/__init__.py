"""Pipeline helpers and the model wrapper."""
from ._flow_aids import PipelineHelpers, get_named_transformer_recursively
from .transformers.formulate_prediction import FormulatePrediction
