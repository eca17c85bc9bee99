# Real database servers (MongoDB-speaking, MariaDB, PostgreSQL) as session fixtures.
# Imported rather than listed in pytest_plugins, which pytest rejects in a conftest
# that is not loaded at start-up (e.g. a bare `pytest` from the repository root).
from tests.services import mariadb_server, mongo_server, postgres_server  # noqa: F401
