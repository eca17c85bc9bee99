"""Cluster assignment with stored clustering models."""
