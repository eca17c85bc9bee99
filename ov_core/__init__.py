"""The core library the application's modules rely on: column schemas, pipeline helpers,
the model wrapper, statistics, word counts, bar charts and the transformer modules that
stored pipelines name."""
