"""Database-connection and SQL-query records against the test MongoDB-wire server."""
import datetime
import logging
import re
import socket

import pymongo
import pytest

HEX24 = re.compile(r"^[0-9a-f]{24}$")
CLEAR = "s3cret-Pässword"


@pytest.fixture
def db_link(db):
    db.db_connection.delete_many({})
    db.sql_config.delete_many({})
    import app.modules.utils.db_link as module
    return module


@pytest.fixture
def logger(caplog):
    caplog.set_level(logging.DEBUG, logger="tests.db_link")
    return logging.getLogger("tests.db_link")


@pytest.fixture
def connections(db_link, logger):
    return db_link.Connection(logger)


@pytest.fixture
def queries(db_link, logger):
    return db_link.SqlConfig(logger)


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == "tests.db_link" and (level is None or r.levelno == level)]


def connection_map(**extra):
    return {"connectionName": "sales", "source": "mysql", "address": "db.local", "port": 3306,
            "username": "reader", "password": CLEAR, **extra}


def query_map(**extra):
    return {"configName": "weekly", "sqlQuery": "select * from t", "database": "shop",
            "connectionId": "c" * 24, **extra}


def test_connection_create_and_the_three_reads(vault, db, connections, caplog):
    given = connection_map()
    result = connections.create_db_connection(given)
    assert result is given
    assert "password" not in given and "_id" not in given and "connectionId" not in given
    assert HEX24.match(given["createdBy"]) and isinstance(given["createdAt"], datetime.datetime)

    stored = db.db_connection.find_one()
    assert HEX24.match(stored["_id"]) and stored["_id"] != stored["createdBy"]
    raw = db.db_connection.find_raw_batches().next()        # the BSON as stored
    assert b"\x05password\x00" in raw                        # a binary value ...
    assert isinstance(stored["password"], bytes)             # ... of the generic subtype
    assert vault.AESCipher().decrypt(stored["password"]) == CLEAR
    cid = stored["_id"]

    for details in (False, True):
        listing = connections.get_db_connection(None, get_details=details)
        assert listing == [{"connectionName": "sales", "source": "mysql", "createdBy": given["createdBy"],
                            "createdAt": stored["createdAt"], "connectionId": cid}]
    display = connections.get_db_connection(cid)
    assert display == {k: v for k, v in stored.items() if k not in ("_id", "password")} | {"connectionId": cid}
    assert connections.get_db_connection(cid, get_details="yes") == stored

    assert f"Retrieved db connection info : {listing}" in messages(caplog, logging.DEBUG)
    assert f"Retrieved info of {cid} : {display}" in messages(caplog, logging.DEBUG)


def test_query_create_and_the_three_reads(db, queries):
    given = query_map()
    assert queries.create_sql_config(given) is given
    assert set(given) == set(query_map()) | {"createdBy", "createdAt"}
    stored = db.sql_config.find_one()
    qid = stored["_id"]
    assert queries.get_sql_config(None) == [
        {"configName": "weekly", "sqlQuery": "select * from t", "createdBy": given["createdBy"],
         "createdAt": stored["createdAt"], "configId": qid}]
    display = queries.get_sql_config(qid)
    assert display["connectionId"] == "c" * 24 and display["configId"] == qid and "_id" not in display
    assert queries.get_sql_config(qid, True) == stored


@pytest.mark.parametrize("kind", ["connection", "query"])
def test_reads_of_nothing(connections, queries, caplog, kind):
    service, read, words = ((connections, "get_db_connection", "db connection") if kind == "connection"
                            else (queries, "get_sql_config", "sql config"))
    get = getattr(service, read)
    assert get(None) == [] and get(None, True) == []
    assert f"Retrieved {words} info : []" in messages(caplog)
    caplog.clear()
    for unknown in ("0" * 24, ""):
        assert get(unknown) == {}
        assert get(unknown, get_details=True) is None
    assert messages(caplog) == []


def test_equal_creates_make_two_records(db, connections):
    connections.create_db_connection(connection_map())
    connections.create_db_connection(connection_map())
    ids = [d["_id"] for d in db.db_connection.find()]
    assert len(set(ids)) == 2


NO_PASSWORD = "The connection has no 'password'."


def test_create_without_password_fails_before_storing(db, connections):
    given = {"connectionName": "x"}
    with pytest.raises(KeyError) as caught:
        connections.create_db_connection(given)
    assert str(caught.value) == NO_PASSWORD                   # in words, not the bare key
    assert {"createdBy", "createdAt"} <= set(given)
    assert db.db_connection.count_documents({}) == 0


def test_connection_update(vault, db, connections, caplog):
    connections.create_db_connection(connection_map())
    cid = db.db_connection.find_one()["_id"]
    change = {"connectionName": "renamed", "password": "new one"}
    result = connections.update_db_connection(cid, change)
    stored = db.db_connection.find_one({"_id": cid})
    assert stored["address"] == "db.local" and stored["connectionName"] == "renamed"
    assert vault.AESCipher().decrypt(stored["password"]) == "new one"
    assert result == {k: v for k, v in stored.items() if k not in ("_id", "password")} | {"connectionId": cid}
    assert change["password"] == stored["password"]          # the caller's map holds the sealed value
    line = f"Updated db connection info of {cid} : " + str({"connectionName": "renamed", "password": "********"})
    assert line in messages(caplog, logging.DEBUG)


def test_update_of_an_unknown_id_creates_the_record(db, connections, queries):
    result = connections.update_db_connection("new-id", connection_map())
    assert result["connectionId"] == "new-id" and "password" not in result
    assert "createdBy" not in result and "createdAt" not in result
    assert connections.get_db_connection(None)[0] == {"connectionName": "sales", "source": "mysql",
                                                       "connectionId": "new-id"}
    assert queries.update_sql_config("q-id", {"configName": "only a name"}) == {
        "configName": "only a name", "configId": "q-id"}


def test_update_of_a_connection_needs_the_password(db, connections, caplog):
    connections.create_db_connection(connection_map())
    cid = db.db_connection.find_one()["_id"]
    assert connections.update_db_connection(cid, {"connectionName": "other"}) == NO_PASSWORD
    assert db.db_connection.find_one({"_id": cid})["connectionName"] == "sales"
    assert "error at updating db connection connection: " + NO_PASSWORD in messages(caplog, logging.ERROR)


def test_removal(db, connections, queries, caplog):
    connections.create_db_connection(connection_map())
    cid = db.db_connection.find_one()["_id"]
    queries.create_sql_config(query_map(connectionId=cid))
    assert connections.remove_db_connection(cid) == {"connectionId": cid}
    assert connections.remove_db_connection(cid) == {"connectionId": cid}     # unknown by now
    assert messages(caplog, logging.INFO) == [f"Db connection {cid} has been removed."] * 2
    assert db.db_connection.count_documents({}) == 0
    qid = db.sql_config.find_one()["_id"]
    assert queries.get_sql_config(qid)["connectionId"] == cid                 # the link stays
    assert queries.remove_sql_config(qid) == {"configId": qid}
    assert db.sql_config.count_documents({}) == 0


OPERATOR = {"$ne": None}


@pytest.mark.parametrize(
    "call, failure",
    [
        (lambda c: c.get_db_connection(OPERATOR), "Error at fetching details "),
        (lambda c: c.update_db_connection(OPERATOR, connection_map()), "error at updating db connection connection: "),
        (lambda c: c.remove_db_connection(OPERATOR), "error at removing db connection from db: "),
        (lambda c: c._Connection__update_db_collection(OPERATOR, {"a": 1}), "Error at updating collection: "),
        (lambda c: c.update_db_connection("x", connection_map(**{"$where": "1"})),
         "error at updating db connection connection: "),
    ],
    ids=["display", "update", "remove", "write helper", "operator key"],
)
def test_operator_maps_are_refused(db, connections, caplog, call, failure):
    connections.create_db_connection(connection_map())
    before = list(db.db_connection.find())
    result = call(connections)
    assert isinstance(result, str)
    assert any(m.startswith(failure) for m in messages(caplog, logging.ERROR))
    assert list(db.db_connection.find()) == before


def test_operator_maps_are_refused_where_failures_reach_the_caller(db, connections):
    with pytest.raises(TypeError, match="must be a text"):
        connections.get_db_connection(OPERATOR, get_details=True)
    given = connection_map(**{"$set": {"address": "elsewhere"}})
    with pytest.raises(ValueError, match=r"\$set"):
        connections.create_db_connection(given)
    assert given == connection_map(**{"$set": {"address": "elsewhere"}})
    assert db.db_connection.count_documents({}) == 0


def test_a_failed_write_is_not_reported_as_success(db, connections, queries, caplog):
    unstorable = {1, 2}                          # no document value
    with pytest.raises(RuntimeError, match="db connection was not stored"):
        connections.create_db_connection(connection_map(tags=unstorable))
    with pytest.raises(RuntimeError, match="sql config was not stored"):
        queries.create_sql_config(query_map(tags=unstorable))
    assert db.db_connection.count_documents({}) == db.sql_config.count_documents({}) == 0

    connections.create_db_connection(connection_map())
    cid = db.db_connection.find_one()["_id"]
    result = connections.update_db_connection(cid, connection_map(tags=unstorable))
    assert isinstance(result, str) and "cannot encode" in result
    assert any(m.startswith("error at updating db connection connection: ") for m in messages(caplog))


def test_an_unacknowledged_write_is_a_failure(mongo_server, db, db_link, connections, monkeypatch):
    with pymongo.MongoClient(mongo_server.uri, w=0) as unacknowledging:
        monkeypatch.setattr(db_link, "db", unacknowledging["ov-lumora"])
        with pytest.raises(RuntimeError, match="did not acknowledge"):
            connections.create_db_connection(connection_map())
        assert "did not acknowledge" in connections.remove_db_connection("x")


def test_an_unreachable_server(db_link, connections, caplog, monkeypatch):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pymongo.MongoClient("127.0.0.1", port, serverSelectionTimeoutMS=100) as down:
        monkeypatch.setattr(db_link, "db", down["ov-lumora"])
        for call, failure in [
            (lambda: connections.get_db_connection(None), "Error at fetching db connection info "),
            (lambda: connections.get_db_connection("x"), "Error at fetching details "),
            (lambda: connections.update_db_connection("x", connection_map()),
             "error at updating db connection connection: "),
            (lambda: connections.remove_db_connection("x"), "error at removing db connection from db: "),
        ]:
            caplog.clear()
            assert isinstance(call(), str)
            assert messages(caplog, logging.ERROR)[-1].startswith(failure)
        with pytest.raises(pymongo.errors.ServerSelectionTimeoutError):
            connections.get_db_connection("x", get_details=True)


def test_no_log_line_shows_a_password(vault, db, connections, caplog):
    connections.create_db_connection(connection_map())
    cid = db.db_connection.find_one()["_id"]
    connections.get_db_connection(None)
    connections.get_db_connection(cid)
    connections.update_db_connection(cid, connection_map())
    connections.update_db_connection(cid, {"password": CLEAR, "tags": {1}})
    sealed = db.db_connection.find_one({"_id": cid})["password"]
    text = "\n".join(messages(caplog))
    # No bytes literal either (a sealed value shown as b'...'); an object id ending in "b"
    # before a quote is no such literal.
    assert CLEAR not in text and sealed.decode() not in text
    assert re.search(r"\bb'", text) is None
