"""Tabular data: schemas, type casting, merging and per-feature statistics."""
