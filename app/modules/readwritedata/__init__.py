"""The object store: reading and writing stored pipelines, models and data frames."""
