"""Stand-in for the platform's logger package (not part of the product)."""
