"""Data drift and concept drift between baseline and incoming data, and drift reports."""
from app._twin_names import install as _install

# The platform's own modules of this package (its drift charts) live in the host's tree.
_install(globals())
del _install
