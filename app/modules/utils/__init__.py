"""The configuration store, jobs and retraining modules. The path also reaches the host
platform's own modules of this package (its task service, alert service ...), which the
host supplies beside ours (stand-ins under host/app/modules/utils)."""
__path__ = __import__("pkgutil").extend_path(__path__, __name__)
