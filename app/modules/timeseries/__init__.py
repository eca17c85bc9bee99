"""Forecasting with stored time-series models and the forecast chart."""
