"""Job functions the walkthrough schedules, as the host keeps its own.

The scheduler stores a job's callable by reference (module and name), so the function lives
in a module the host can import again after a restart.
"""
import logging


def retrain_deployed_model(job):
    """Retrains the model registered under `job["modelDir"]` with the retraining settings and
    data of the job; returns what `Retrain.retrain_model` returns."""
    from modules.utils.bundle_slot import get_model
    from modules.utils.refit_runner import Retrain

    logger = logging.getLogger(job.get("loggerName", "host.jobs"))
    record = get_model(job["modelDir"], get_details=True)
    if not isinstance(record, dict):
        raise LookupError(f"The model folder {job['modelDir']!r} is not registered: {record}")
    return Retrain(logger, record, dict(job["settings"])).retrain_model(dict(job["data"]))
