"""STAND-IN for the platform's application utilities (not part of the product).

`Utils` keeps the settings of a deployed model and reads a retraining's new data; the
retraining module takes its base class and a few shared names from here (`db`,
`read_object`, `PerformPrediction`, `ObjectId`, `os`, `pd`, `pickle`).

The host's map of a deployed model's settings (`lumora_obj`) is read with the keys of the
model record: "modelDir", "modelFilePath", "trainPipeFilePath", "depVariable",
"indepVariable", "algoType", "algorithm", "classNames", "isMultilabel",
"logTransformationColumns", "scalarValue", "edaSummary", "originalTrainingFile". File
names are resolved inside the model's folder "models/<modelDir>" of the working directory.
A retraining request with a file source names its data with "filePath" (".csv" read as
CSV, anything else through the object store).
"""
import datetime
import os
import pickle

import pandas as pd
from bson.objectid import ObjectId

from modules.predict.infer_engine import PerformPrediction
from modules.readwritedata.artifact_io import read_object
from modules.utils.db_vault import db

__all__ = ["Utils", "db", "read_object", "PerformPrediction", "ObjectId", "os", "pd", "pickle"]


class Utils:
    def __init__(self, logger, lumora_obj):
        self.logger = logger
        self.id = lumora_obj["modelDir"]
        folder = os.path.join(os.getcwd(), "models", self.id)
        self.model_filepath = os.path.join(folder, lumora_obj["modelFilePath"])
        self.pipeline = os.path.join(folder, lumora_obj["trainPipeFilePath"])
        self.dependent_feature = lumora_obj["depVariable"]
        self.independent_features = [
            entry["colName"] if isinstance(entry, dict) else entry
            for entry in lumora_obj["indepVariable"]
        ]
        self.algo_type = lumora_obj["algoType"]
        self.algorithm = lumora_obj.get("algorithm")
        self.class_names = lumora_obj.get("classNames")
        self.is_multilabel = lumora_obj.get("isMultilabel", False)
        self.skew_damping_columns = lumora_obj.get("logTransformationColumns") or []
        self.scalar_value = lumora_obj.get("scalarValue")
        self.eda_summary = lumora_obj.get("edaSummary")
        original = lumora_obj.get("originalTrainingFile")
        self.original_training_filepath = os.path.join(folder, original) if original else None
        self.current_datetime = datetime.datetime.now().replace(microsecond=0)

    def _read_data(self, retraining_data):
        path = retraining_data["filePath"]
        if path.lower().endswith(".csv"):
            return pd.read_csv(path)
        return read_object(path)
