"""Training: refitting a task's pipeline and model. The package path also reaches the
platform's own training modules (the sampler), whose stand-ins live under host/."""
__path__ = __import__("pkgutil").extend_path(__path__, __name__)
