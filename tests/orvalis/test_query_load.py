"""The SQL source step and the connection test, against the real MariaDB and PostgreSQL
servers of the test harness. SQL Server has no server here: its path is tested up to the
client's call."""
import base64
import copy
import hashlib
import io
import logging
import pickle
import socket
import subprocess
import sys
import types
import warnings

import mysql.connector
import numpy as np
import pandas as pd
import psycopg2
import pymssql
import pytest
from Crypto.Cipher import AES
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.pipeline import Pipeline

import orvalis
from orvalis import query_load
from orvalis.magnitude_scaling import NumericalTransformation
from orvalis.mishaps import InvalidSchema
from orvalis.query_load import SqlTransformer, test_connection as connection_test
from orvalis.segment_apply import GroupWiseTransformer
from orvalis.skew_damping import LogTransformation

NOT_FITTED = (
    "This SqlTransformer instance is not \n"
    "            fitted yet. Call 'fit' method with appropriate arguments \n"
    "            before using this estimator."
)
TABLE = "query_load_sales"
ROWS = [(1, "north", 10.5), (2, "south", 20.0), (3, "north", 30.25), (4, "south", 40.0)]
LOGGER = logging.getLogger("tests.query_load")


@pytest.fixture(autouse=True)
def pass_phrase(monkeypatch):
    monkeypatch.setenv("ORVALIS_CIPHER_KEY", "a test pass phrase")


def _connect(kind, server, **extra):
    if kind == "mysql":
        return mysql.connector.connect(host=server.host, port=server.port, user=server.user,
                                       password=server.password, database=server.database, **extra)
    return psycopg2.connect(host=server.host, port=server.port, user=server.user,
                            password=server.password, database=server.database, **extra)


@pytest.fixture(scope="module", params=["mysql", "postgresql"])
def source(request):
    """(source word, server) with the table of sales rows in the server's database."""
    kind = request.param
    server = request.getfixturevalue("mariadb_server" if kind == "mysql" else "postgres_server")
    connection = _connect(kind, server)
    try:
        cursor = connection.cursor()
        cursor.execute(f"DROP TABLE IF EXISTS {TABLE}")
        cursor.execute(f"CREATE TABLE {TABLE} (id INTEGER, region VARCHAR(20), amount DOUBLE PRECISION)")
        cursor.executemany(f"INSERT INTO {TABLE} VALUES (%s, %s, %s)", ROWS)
        connection.commit()
    finally:
        connection.close()
    return kind, server


def record(kind, server, **changes):
    rec = {"task_type": kind, "server": server.host, "port": server.port, "database": server.database,
           "username": server.user, "password": server.password,
           "query": f"SELECT id, region, amount FROM {TABLE} ORDER BY id",
           "parent": None, "encoding_codec": "utf-8"}
    rec.update(changes)
    return rec


class Spy:
    """Counts the connections a step opens and whether each was closed."""

    def __init__(self, step):
        self.opened = []
        create = step._create_connection

        def counting():
            connection = create()
            entry = {"closed": False}
            close = connection.close

            def closing():
                entry["closed"] = True
                close()

            self.opened.append(entry)
            return types.SimpleNamespace(close=closing, cursor=connection.cursor, commit=connection.commit,
                                         rollback=connection.rollback)

        step._create_connection = counting
        self.step = step


def plain(step):
    """The step without the test's spy."""
    vars(step).pop("_create_connection", None)
    return step


# --- construction and connection arguments ---------------------------------------------

def test_construction_attributes():
    rec = {"task_type": "mysql", "server": "db", "port": 3306, "database": "d", "username": None,
           "password": "pw", "query": "SELECT 1", "parent": None, "encoding_codec": "utf-8"}
    step = SqlTransformer(LOGGER, rec)
    assert list(vars(step)) == ["logger", "sql_object", "input_schema", "output_schema", "task_type",
                                "server", "port", "database", "username", "password", "trusted",
                                "query", "column_map"]
    assert step.sql_object is rec and step.port == "3306" and step.trusted is True
    assert step.input_schema == [] and step.output_schema == [] and step.column_map == {}
    assert SqlTransformer(LOGGER, dict(rec, username="")).trusted is False
    assert orvalis.SqlTransformer is SqlTransformer


@pytest.mark.parametrize("missing", ["task_type", "port", "username", "password", "query"])
def test_missing_record_key(missing):
    rec = {"task_type": "mysql", "server": "db", "port": 1, "database": "d", "username": "u",
           "password": "pw", "query": "SELECT 1"}
    del rec[missing]
    with pytest.raises(KeyError) as info:
        SqlTransformer(LOGGER, rec)
    assert info.value.args == (missing,)


class Refused(Exception):
    pass


@pytest.fixture
def fake_clients(monkeypatch):
    """Stand-ins for the three client libraries that note each call and refuse it."""
    calls = []

    def client(name):
        def connect(*args, **kwargs):
            calls.append((name, args, kwargs))
            raise Refused(name)
        return connect

    monkeypatch.setattr(query_load, "pymssql", types.SimpleNamespace(connect=client("pymssql"), Error=Refused))
    monkeypatch.setattr(query_load, "psycopg2", types.SimpleNamespace(connect=client("psycopg2"), Error=Refused))
    monkeypatch.setattr(query_load, "mysql", types.SimpleNamespace(
        connector=types.SimpleNamespace(connect=client("mysql"), Error=Refused)))
    return calls


@pytest.mark.parametrize(
    "kind, client, expected",
    [
        ("mssql", "pymssql", {"server": "db.example", "port": "1433", "user": "ann", "password": "s3cret';--",
                              "database": "sales"}),
        ("mysql", "mysql", {"user": "ann", "password": "s3cret';--", "host": "db.example", "port": "1433",
                            "database": "sales"}),
        ("postgresql", "psycopg2", {"database": "sales", "user": "ann", "password": "s3cret';--",
                                    "host": "db.example", "port": "1433"}),
    ],
)
def test_clients_get_separate_keyword_arguments(fake_clients, kind, client, expected):
    rec = {"task_type": kind, "server": "db.example", "port": 1433, "database": "sales", "username": "ann",
           "password": "s3cret';--", "query": "SELECT 1"}
    step = SqlTransformer(LOGGER, rec)
    with pytest.raises(Refused):
        step.fit()
    # A step read back holds the password sealed; the client still receives it in clear.
    with pytest.raises(Refused):
        pickle.loads(pickle.dumps(step)).fit()
    assert fake_clients == [(client, (), expected)] * 2


@pytest.mark.parametrize("word", ["MySQL", "oracle", None])
def test_unknown_source_word_opens_nothing(fake_clients, word):
    step = SqlTransformer(LOGGER, {"task_type": word, "server": "s", "port": 1, "database": "d",
                                   "username": "u", "password": "p", "query": "SELECT 1"})
    with pytest.raises(ValueError, match=repr(word)):
        step.fit(query="SELECT 2")
    assert step.query == "SELECT 2" and fake_clients == []
    with pytest.raises(NotFittedError) as info:
        step.transform()
    assert str(info.value) == NOT_FITTED and fake_clients == []


# --- reads against the real servers -----------------------------------------------------

def test_fit_and_transform_read_the_database(source):
    kind, server = source
    step = SqlTransformer(LOGGER, record(kind, server))
    spy = Spy(step)
    given = pd.DataFrame({"other": [1]})
    with pytest.raises(NotFittedError):
        step.transform(given)
    assert spy.opened == []

    assert step.fit(X=given) is step
    assert step.input_schema.colName.tolist() == ["id", "region", "amount"]
    assert step.column_map and step.output_schema == []
    out = step.transform(given)
    assert out["id"].tolist() == [1, 2, 3, 4] and out["region"].tolist() == ["north", "south"] * 2
    np.testing.assert_allclose(out["amount"], [10.5, 20.0, 30.25, 40.0])
    pd.testing.assert_frame_equal(given, pd.DataFrame({"other": [1]}))
    assert step.output_schema.colName.tolist() == ["id", "region", "amount"]
    assert len(spy.opened) == 2 and all(c["closed"] for c in spy.opened)


def test_reads_print_no_pandas_connection_warning(source):
    """pandas warns on every read through a plain client connection, which is what the step
    uses: the step's reads leave that one warning out and every other warning shows."""
    kind, server = source
    step = SqlTransformer(LOGGER, record(kind, server))
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        filters = list(warnings.filters)
        step.fit(X=None)
        step.transform(None)
        assert warnings.filters == filters
        warnings.warn("the host's own warning", UserWarning)
        connection = _connect(kind, server)                 # the same read made directly warns
        try:
            pd.read_sql_query("SELECT 1", connection)
        finally:
            connection.close()
    shown = [str(w.message) for w in seen]
    assert shown[0] == "the host's own warning"
    assert len(shown) == 2 and shown[1].startswith("pandas only supports SQLAlchemy")


def test_fit_transform_reads_twice_and_query_keyword(source):
    kind, server = source
    step = SqlTransformer(LOGGER, record(kind, server))
    spy = Spy(step)
    first_map = None
    out = step.fit_transform(X=None, query=f"SELECT id, amount FROM {TABLE} WHERE id > 2", sample_weight=3)
    first_map = step.column_map
    assert out["id"].tolist() == [3, 4] and step.query.endswith("id > 2")
    assert len(spy.opened) == 2 and all(c["closed"] for c in spy.opened)
    step.fit(query=f"SELECT region FROM {TABLE}")
    assert step.column_map is first_map                     # set by the first read only
    assert step.input_schema.colName.tolist() == ["region"]


def test_changed_result_raises_invalid_schema(source):
    kind, server = source
    step = SqlTransformer(LOGGER, record(kind, server)).fit()
    fitted = step.input_schema
    step.query = f"SELECT id, region FROM {TABLE}"           # owners may set the query directly
    with pytest.raises(InvalidSchema) as info:
        step.transform()
    assert info.value.err_args == "Input schema is invalid for the transformer."
    assert step.input_schema is fitted and step.output_schema.colName.tolist() == ["id", "region"]


def test_failed_read_closes_its_connection(source):
    kind, server = source
    step = SqlTransformer(LOGGER, record(kind, server, query=f"SELECT no_such_column FROM {TABLE}"))
    spy = Spy(step)
    with pytest.raises(pd.errors.DatabaseError, match="no_such_column"):
        step.fit()
    assert step.input_schema == [] and len(spy.opened) == 1 and spy.opened[0]["closed"]


@pytest.mark.parametrize("source_kind", ["mysql", "postgresql"])
def test_wrong_password_reaches_the_caller(request, source_kind):
    server = request.getfixturevalue("mariadb_server" if source_kind == "mysql" else "postgres_server")
    step = SqlTransformer(LOGGER, record(source_kind, server, password="wrong"))
    error = mysql.connector.Error if source_kind == "mysql" else psycopg2.Error
    with pytest.raises(error):
        step.fit()
    assert step.input_schema == []


def test_mssql_path_up_to_the_client():
    step = SqlTransformer(LOGGER, {"task_type": "mssql", "server": "127.0.0.1", "port": _closed_port(),
                                   "database": "d", "username": "sa", "password": "pw", "query": "SELECT 1"})
    with pytest.raises(pymssql.Error):
        step.fit()


# --- stored form ------------------------------------------------------------------------

def test_stored_step_holds_the_password_sealed_and_reconnects(source):
    kind, server = source
    rec = record(kind, server)
    step = SqlTransformer(LOGGER, rec).fit()
    stream = pickle.dumps(step)
    assert server.password.encode() not in stream
    assert step.password == server.password and rec["password"] == server.password   # the live step is unchanged
    back = pickle.loads(stream)
    assert isinstance(back.password, bytes) and isinstance(back.sql_object["password"], bytes)
    assert back.password != back.sql_object["password"]                 # each sealed with its own vector
    assert pickle.loads(pickle.dumps(back)).password == back.password  # sealed values are not sealed again
    pd.testing.assert_frame_equal(back.transform(), step.transform())


def test_step_stored_in_clear_still_reads_back(source, monkeypatch):
    kind, server = source
    step = SqlTransformer(LOGGER, record(kind, server)).fit()
    with monkeypatch.context() as m:                          # the stored form of earlier releases
        m.setattr(SqlTransformer, "__getstate__", lambda self: dict(vars(self)))
        stream = pickle.dumps(step)
    assert server.password.encode() in stream
    back = pickle.loads(stream)
    assert back.password == server.password
    assert back.transform()["id"].tolist() == [1, 2, 3, 4]


def test_sealing_needs_the_pass_phrase(source, monkeypatch):
    kind, server = source
    step = SqlTransformer(LOGGER, record(kind, server))
    stream = pickle.dumps(step)
    monkeypatch.delenv("ORVALIS_CIPHER_KEY")
    with pytest.raises(RuntimeError, match="ORVALIS_CIPHER_KEY"):
        pickle.dumps(step)
    back = pickle.loads(stream)                                # reading back needs no pass phrase
    with pytest.raises(RuntimeError, match="ORVALIS_CIPHER_KEY"):
        back.fit()
    monkeypatch.setenv("ORVALIS_CIPHER_KEY", "another pass phrase")
    with pytest.raises(Exception):
        back.fit()


STORED_WITH = "the pass phrase it was stored with"


def sealed_under(text, pass_phrase, vector):
    """The sealed form of `text` under `pass_phrase` with a chosen vector."""
    key = hashlib.sha256(pass_phrase.encode()).digest()
    plain = text.encode()
    n = 16 - len(plain) % 16
    return base64.b64encode(vector + AES.new(key, AES.MODE_CBC, vector).encrypt(plain + bytes([n]) * n))


def opened_under(sealed, pass_phrase):
    raw = base64.b64decode(sealed)
    return AES.new(hashlib.sha256(pass_phrase.encode()).digest(), AES.MODE_CBC, raw[:16]).decrypt(raw[16:])


def valid_padding(data):
    m = data[-1]
    return 1 <= m <= 16 and data[-m:] == bytes([m]) * m


def server_connections(kind, session):
    """Connections the server has seen (MariaDB counts every attempt, failed logins too)."""
    if kind != "mysql":
        return None
    cursor = session.cursor()
    cursor.execute("SHOW GLOBAL STATUS LIKE 'Connections'")
    return int(cursor.fetchone()[1])


def test_a_password_sealed_under_another_pass_phrase_is_refused_before_connecting(source):
    kind, server = source
    short = "s3cret-pw"                                   # one cipher block, the likeliest to slip through
    vectors = [hashlib.sha256(b"vector %d" % i).digest()[:16] for i in range(40)]
    # A vector whose block decrypts under the configured pass phrase to a valid padding by
    # chance (about 1 in 256): the text check refuses it.
    lucky = next(v for v in (hashlib.sha256(b"lucky %d" % i).digest()[:16] for i in range(100000))
                 if valid_padding(opened_under(sealed_under(short, STORED_WITH, v), "a test pass phrase")))
    sealed = [sealed_under(password, STORED_WITH, v) for password in (short, server.password) for v in vectors]
    sealed.append(sealed_under(short, STORED_WITH, lucky))
    session = _connect(kind, server)
    try:
        before = server_connections(kind, session)
        for value in sealed:
            step = SqlTransformer(LOGGER, record(kind, server))
            step.password = value
            with pytest.raises(ValueError, match="ORVALIS_CIPHER_KEY") as refused:
                step.fit()
            assert "does not unseal" in str(refused.value) and step.input_schema == []
        assert server_connections(kind, session) == before   # no login was tried
        step.password = sealed_under(server.password, "a test pass phrase", vectors[0])
        assert step.fit().transform()["id"].tolist() == [1, 2, 3, 4]
        assert kind != "mysql" or server_connections(kind, session) == before + 2
    finally:
        session.close()


def test_printed_forms_hide_the_password_and_clones_connect(source):
    kind, server = source
    rec = record(kind, server)
    step = SqlTransformer(LOGGER, rec)
    pipeline = Pipeline([("query_load", step), ("log", LogTransformation({"scalarValue": 1}))])
    for text in (repr(step), str(step), repr(pipeline), str(step.get_params()), str(pipeline.get_params())):
        assert server.password not in text
    assert "********" in repr(step)
    assert step.get_params()["sql_object"] == rec
    twin = clone(step)
    assert twin.password == server.password and twin.sql_object == rec
    assert twin.fit().transform()["id"].tolist() == [1, 2, 3, 4]
    for twin in (copy.copy(step), copy.deepcopy(step)):              # in-memory copies are not sealed
        assert twin.password == server.password and twin.sql_object["password"] == server.password
    assert copy.deepcopy(step).sql_object is not rec and copy.copy(step).sql_object is rec


# --- connection test --------------------------------------------------------------------

def _details(server, source_word, **changes):
    details = {"address": server.host, "port": server.port, "username": server.user,
               "password": server.password, "source": source_word}
    details.update(changes)
    return details


def _closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_connection_test_against_mariadb(mariadb_server):
    assert connection_test(_details(mariadb_server, "mysql")) == ("Successful Database connection", "success")
    assert connection_test(_details(mariadb_server, "mysql", password="wrong")) == (
        "Something is wrong with your user name or password", "error")


def test_connection_test_unknown_database_answer(mariadb_server, monkeypatch):
    # The details name no database, so the server cannot answer "unknown database" here; the
    # client builds that answer from the server's error number as below.
    unknown = mysql.connector.errors.get_mysql_exception(1049, "Unknown database 'no_such_db'", "42000")

    def refuse(**kwargs):
        raise unknown

    monkeypatch.setattr(mysql.connector, "connect", refuse)
    assert connection_test(_details(mariadb_server, "mysql")) == ("Database does not exist", "error")


def test_connection_test_against_postgresql(postgres_server):
    message, status = connection_test(_details(postgres_server, "postgresql", password="wrong"))
    assert status == "error" and "password authentication failed" in message
    # No database is named, so the server opens the one named like the user, which is missing here.
    message, status = connection_test(_details(postgres_server, "postgresql"))
    assert status == "error" and f'database "{postgres_server.user}" does not exist' in message


def test_connection_test_sql_server_unreachable():
    details = {"address": "127.0.0.1", "port": _closed_port(), "username": "sa", "password": "x",
               "source": "mssql"}
    assert connection_test(details) == ("Invalid connection details", "error")


def test_connection_test_refusals_without_a_connection(fake_clients):
    details = {"address": "h", "port": 1, "username": "u", "password": "p", "source": "oracle"}
    message, status = connection_test(details)
    assert status == "error" and "'oracle'" in message and fake_clients == []
    del details["username"]
    with pytest.raises(KeyError, match="username"):
        connection_test(details)
    assert fake_clients == []


def test_connection_test_close_failure_and_foreign_errors(monkeypatch):
    class Connection:
        def close(self):
            raise psycopg2.OperationalError("closing failed")

    monkeypatch.setattr(query_load, "psycopg2", types.SimpleNamespace(connect=lambda **kw: Connection(),
                                                                      Error=psycopg2.Error))
    details = {"address": "h", "port": 1, "username": "u", "password": "p", "source": "postgresql"}
    assert connection_test(details) == ("closing failed", "error")
    monkeypatch.setattr(query_load, "psycopg2", types.SimpleNamespace(connect=lambda **kw: 1 / 0,
                                                                      Error=psycopg2.Error))
    with pytest.raises(ZeroDivisionError):
        connection_test(details)


# --- a pipeline of the four core transformers -------------------------------------------

def test_pipeline_of_the_core_transformers_round_trip(source, tmp_path):
    kind, server = source
    pipeline = Pipeline([
        ("query_load", SqlTransformer(LOGGER, record(kind, server))),
        ("log", LogTransformation({"scalarValue": 1, "logTransformationColumns": ["amount"]})),
        ("feature_scaling", GroupWiseTransformer(["region"], NumericalTransformation(features=["amount"]))),
    ])
    pipeline.fit(None)
    out = pipeline.transform(None)
    assert out["region"].tolist() == ["north", "north", "south", "south"]
    stream = pickle.dumps(pipeline)
    assert server.password.encode() not in stream
    back = pickle.Unpickler(io.BytesIO(stream)).load()
    assert [type(s) for _, s in back.steps] == [SqlTransformer, LogTransformation, GroupWiseTransformer]
    pd.testing.assert_frame_equal(back.transform(None), out)

    # A fresh interpreter reads the stored pipeline with the plain unpickler and applies it.
    stored, result = tmp_path / "pipeline.pkl", tmp_path / "out.pkl"
    stored.write_bytes(stream)
    code = ("import pickle, sys; p = pickle.load(open(sys.argv[1], 'rb')); "
            "pickle.dump(p.transform(None), open(sys.argv[2], 'wb'))")
    subprocess.run([sys.executable, "-W", "ignore", "-c", code, str(stored), str(result)], check=True, cwd="/")
    pd.testing.assert_frame_equal(pd.read_pickle(result), out)
