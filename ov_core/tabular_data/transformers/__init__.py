"""Transformers over tabular data: schema building, type casting and merging."""
