"""Data drift and concept drift between baseline and incoming data, and drift reports."""
