"""STAND-IN for the platform's source-reader package (not part of the product)."""
