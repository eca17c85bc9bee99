"""Information extraction from text columns."""
