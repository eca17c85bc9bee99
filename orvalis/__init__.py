"""Data-preparation transformers that are the steps of every task pipeline.

The package index exports four names. Each is loaded from its module on first use, so that
importing one transformer module (as unpickling a pipeline does) does not load the others
and their database drivers.
"""
import importlib

_EXPORTS = {
    "GroupWiseTransformer": "orvalis.segment_apply",
    "SqlTransformer": "orvalis.query_load",
    "NumericalTransformation": "orvalis.magnitude_scaling",
    "get_decomposition_results": "orvalis.decomposition_names",
}

__all__ = sorted(_EXPORTS)


def __getattr__(name):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_EXPORTS))
