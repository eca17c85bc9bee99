"""Smoke tests: each real test server starts and answers its client library."""

import mysql.connector
import psycopg2
import pymongo


def test_mongo_server_round_trip(mongo_server):
    with pymongo.MongoClient(mongo_server.uri, serverSelectionTimeoutMS=5000) as client:
        db = client["services_smoke"]
        db.drop_collection("items")
        db.drop_collection("renamed")
        db.items.insert_one({"_id": "a", "n": 1})
        assert db.items.find_one({"_id": "a"}) == {"_id": "a", "n": 1}

        db.items.update_one({"_id": "a"}, {"$set": {"n": 2}}, upsert=True)
        result = db.items.update_one({"_id": "b"}, {"$set": {"n": 3}}, upsert=True)
        assert result.upserted_id == "b"
        assert sorted((d["_id"], d["n"]) for d in db.items.find()) == [("a", 2), ("b", 3)]

        db.items.rename("renamed")
        assert "items" not in db.list_collection_names()
        assert db.renamed.count_documents({}) == 2


def test_mariadb_server_select(mariadb_server):
    s = mariadb_server
    conn = mysql.connector.connect(host=s.host, port=s.port, user=s.user,
                                   password=s.password, database=s.database)
    try:
        cur = conn.cursor()
        cur.execute("select 1")
        assert cur.fetchall() == [(1,)]
    finally:
        conn.close()


def test_postgres_server_select(postgres_server):
    s = postgres_server
    conn = psycopg2.connect(host=s.host, port=s.port, user=s.user,
                            password=s.password, dbname=s.database)
    try:
        with conn.cursor() as cur:
            cur.execute("select 1")
            assert cur.fetchall() == [(1,)]
    finally:
        conn.close()
