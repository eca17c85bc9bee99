"""The configuration store, jobs and monitors. The path also reaches the host stand-ins
that mirror this package under host/app (task and alert services)."""
__path__ = __import__("pkgutil").extend_path(__path__, __name__)
