"""Prediction, pipeline inspection and performance metrics."""
