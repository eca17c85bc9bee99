"""Tabular data: schemas, type casting, merging and per-feature statistics."""
from ._tabular_data import calculate_statistics
