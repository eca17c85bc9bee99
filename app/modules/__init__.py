"""Application modules, reachable as `app.modules` and, as they import each other, as
`modules`; both names give the same module objects."""
from app._twin_names import install as _install

_install(globals())
del _install
