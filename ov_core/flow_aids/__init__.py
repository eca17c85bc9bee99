"""Pipeline helpers and the model wrapper."""
from .transformers.formulate_prediction import FormulatePrediction
