"""Configuration store, jobs and monitors, retraining. The path also reaches the host
stand-ins under host/app/modules/utils."""
__path__ = __import__("pkgutil").extend_path(__path__, __name__)
