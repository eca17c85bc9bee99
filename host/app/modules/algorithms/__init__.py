"""STAND-IN for the platform's algorithms package (not part of the product)."""
