"""STAND-IN for the platform's configuration module (not part of the product).

`configuration()` returns the platform's six settings; the sixth is the folder of the
text-analysis models. Values come from the environment, with the platform's defaults.
"""
import os


def configuration():
    return (
        os.environ.get("OV_APP_HOST", "127.0.0.1"),
        int(os.environ.get("OV_APP_PORT", "8000")),
        os.environ.get("OV_DATA_FOLDER", os.path.join(os.getcwd(), "data")),
        os.environ.get("OV_MODELS_FOLDER", os.path.join(os.getcwd(), "models")),
        os.environ.get("OV_NOTEBOOK_FOLDER", os.path.join(os.getcwd(), "notebooks")),
        os.environ.get("OV_TEXT_MODELS_FOLDER", os.path.join(os.getcwd(), "textAnalysis", "models")),
    )
