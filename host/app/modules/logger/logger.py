"""STAND-IN for the platform's logger module (not part of the product).

The platform gives every module one shared `logger`; this stand-in provides a standard
library logger under the same name.
"""
import logging

logger = logging.getLogger("orvalis.platform")
if not logger.handlers:
    _handler = logging.StreamHandler()
    _handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(name)s: %(message)s"))
    logger.addHandler(_handler)
logger.setLevel(logging.DEBUG)
