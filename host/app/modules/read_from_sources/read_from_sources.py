"""STAND-IN for the platform's source reader (not part of the product).

`ReadFromSources(logger).read_from_sources(sql_connection_config)` pulls a task's data from
the source connected to its project. The stand-in reads a small stored frame instead: the
pickled data frame named by the record's "pullDataFile", and answers with a response that
names the record's "pullPipelineFilename" as the task's current pipeline file.
"""
import os

import pandas as pd


class ReadFromSources:
    def __init__(self, logger):
        self.logger = logger

    def read_from_sources(self, sql_connection_config):
        path = sql_connection_config["pullDataFile"]
        frame = pd.read_pickle(path)
        self.logger.info("Read %d rows from %s", len(frame), path)
        response = {
            "projectId": sql_connection_config.get("projectId"),
            "files": [
                {
                    "fileName": os.path.basename(path),
                    "rows": len(frame),
                    "tasks": [{"currentPipelineFilename": sql_connection_config["pullPipelineFilename"]}],
                }
            ],
        }
        return frame, response
