"""The stored classification, regression and multi-label tasks of the drift-report tests."""
import pytest

from tests.app.modules.drift.stored_tasks import stored_task


@pytest.fixture(scope="session")
def stored(tmp_path_factory):
    folder = tmp_path_factory.mktemp("drift_tasks")
    return {kind: stored_task(folder, kind) for kind in ("classification", "regression", "multilabel", "binary")}


@pytest.fixture(scope="session")
def breast_cancer(tmp_path_factory):
    from tests.app.modules.drift.public_tasks import breast_cancer_task

    return breast_cancer_task(tmp_path_factory.mktemp("breast_cancer"))
