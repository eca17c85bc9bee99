"""Exploratory statistics of stored data sets."""
