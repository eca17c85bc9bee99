"""STAND-IN for the platform's alert service (not part of the product).

The platform keeps its own alerts. The monitor listing needs only
`Alert(logger).get_alert(alert_id)`, answering a record that holds `alertName`; this
stand-in reads such records from the collection "alert" of the system database.
"""
from .db_vault import db


class Alert:
    def __init__(self, logger):
        self.logger = logger

    def get_alert(self, alert_id):
        """The alert's record with its id under `alertId`, or {} when there is none."""
        found = db.alert.find_one({"_id": alert_id})
        if found is None:
            return {}
        found["alertId"] = found.pop("_id")
        return found
