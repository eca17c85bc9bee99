"""STAND-IN for the package `fbprophet` (not part of the product).

Stored forecasting models and the object store import Prophet under its old package name,
which does not install on this interpreter; this alias answers with the installed `prophet`
package, the same library under its current name.
"""
from prophet import *  # noqa: F401,F403
from prophet import Prophet  # noqa: F401
