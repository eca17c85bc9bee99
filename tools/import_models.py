"""Imports every model bundle (archive) found in the folder "models" of the working
directory: each is unpacked into a model folder of its own and registered, and only then
deleted. Archives that cannot be imported stay; the run then ends with an error naming each.

    cd <working directory> && <repository>/.venv/bin/python <repository>/tools/import_models.py

The database comes from the MONGODB_* settings; progress is logged to standard error.
"""
from app.modules.utils.bundle_slot import extract_file

if __name__ == "__main__":
    extract_file("models")
