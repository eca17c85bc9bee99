"""The application's modules (see app/modules). The path also reaches the host stand-ins
that mirror this tree under host/app."""
__path__ = __import__("pkgutil").extend_path(__path__, __name__)
