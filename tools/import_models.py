"""Imports every model bundle (archive) found in the folder "models" of the working
directory: each is unpacked into a model folder of its own and registered, and only then
deleted. Archives that cannot be imported, and files that are no archive, stay; the run then
ends with status 1 and a message naming each.

    cd <working directory> && <repository>/.venv/bin/python <repository>/tools/import_models.py

The database comes from the MONGODB_* settings; progress is logged to standard error: the
lines of the configuration store and the bundle import, and warnings and errors of the
libraries they use (the database client's debug records are not shown).
"""
import logging
import sys

# The loggers of db_vault and bundle_slot.
OWN_LOGGERS = ("Orvalis Lumora", "Lumora bundle slot ")


def configure_logging():
    """Before the modules load, so that their own set-up keeps this one."""
    logging.basicConfig(level=logging.WARNING)
    for name in OWN_LOGGERS:
        logging.getLogger(name).setLevel(logging.DEBUG)


if __name__ == "__main__":
    configure_logging()
    from app.modules.utils.bundle_slot import extract_file

    try:
        extract_file("models")
    except (RuntimeError, ValueError) as failure:   # what was not imported, or a setting, in words
        sys.exit(str(failure))
