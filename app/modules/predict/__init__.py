"""Prediction, pipeline inspection and performance metrics."""
from app._twin_names import install as _install

# The platform's own modules of this package (its GPU forecaster) live in the host's tree.
_install(globals())
del _install
