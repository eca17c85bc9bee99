"""Pipeline steps that wrap other estimators."""
