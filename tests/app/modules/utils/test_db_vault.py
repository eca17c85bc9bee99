"""The configuration store's connection (made when db_vault loads) and its credential cipher."""
import base64
import hashlib
import json
import os
import socket
import subprocess
import sys

import pymongo
import pytest
from Crypto.Cipher import AES

from tests.app.modules.utils.conftest import PASS_PHRASE

INFO = "INFO:Orvalis Lumora:Database connection has been established!!!"
ERROR = "ERROR:Orvalis Lumora:Could not connect to Database."

# Loads db_vault in a fresh interpreter, imports it a second time after a marker line, and
# reports what the load left behind.
LOAD = r"""
import importlib, json, sys
{prelude}
import app.modules.utils.db_vault as vault
print("SECOND IMPORT", file=sys.stderr, flush=True)
assert importlib.import_module("modules.utils.db_vault") is vault
report = {{name: repr(getattr(vault, name, "<unbound>")) for name in
          ("default_host", "default_port", "default_username", "default_password", "db_port")}}
report["client"] = hasattr(vault, "client")
report["db"] = hasattr(vault, "db")
if report["client"]:
    report["database"] = vault.db.name
{after}
print(json.dumps(report))
"""


def load(tmp_path, prelude="", after="", **settings):
    env = {k: v for k, v in os.environ.items() if not k.startswith("MONGODB_")}
    env.update(settings)
    env["ORVALIS_CIPHER_KEY"] = PASS_PHRASE
    out = subprocess.run([sys.executable, "-c", LOAD.format(prelude=prelude, after=after)],
                         capture_output=True, text=True, cwd=tmp_path, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    before, _, later = out.stderr.partition("SECOND IMPORT")
    lines = [line for line in before.splitlines() if "Orvalis Lumora" in line]
    assert "Orvalis Lumora" not in later, "the second import logged"
    return json.loads(out.stdout.splitlines()[-1]), lines, before


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def mongo(mongo_server):
    with pymongo.MongoClient(mongo_server.uri) as client:
        yield client["ov-lumora"]


@pytest.mark.parametrize("port_text", ["{port}", "  {port} "])
def test_connects_from_the_settings(tmp_path, mongo_server, port_text):
    port = port_text.format(port=mongo_server.port)
    after = "report['address'] = list(vault.client.address)"
    report, lines, _ = load(tmp_path, after=after,
                            MONGODB_HOSTNAME=mongo_server.host, MONGODB_PORT=port)
    assert lines == [INFO]
    assert report["address"] == [mongo_server.host, mongo_server.port]
    assert report["database"] == "ov-lumora"
    assert report["db_port"] == repr(port)          # kept as the text it was given
    assert (report["default_host"], report["default_port"]) == ("'127.0.0.1'", "27017")


def test_client_arguments_without_settings(tmp_path):
    # Records what reaches the client class and keeps the wait for a server short.
    prelude = """
import pymongo
calls = []
class Recording(pymongo.MongoClient):
    def __init__(self, *args, **kwargs):
        calls.append([list(args), dict(kwargs)])
        super().__init__(*args, serverSelectionTimeoutMS=100, **kwargs)
pymongo.MongoClient = Recording
"""
    report, _, _ = load(tmp_path, prelude=prelude, after="report['calls'] = calls")
    assert report["calls"] == [[["127.0.0.1", 27017], {"username": "", "password": ""}]]
    assert report["db_port"] == "27017"


IMPORTS = """
from app.modules.utils.db_vault import AESCipher
failures = {}
for statement in ("from app.modules.utils.db_vault import db",
                  "from app.modules.utils.db_vault import client",
                  "import app.modules.utils.db_link",
                  "import app.modules.utils.bundle_slot"):
    try:
        exec(statement)
    except ImportError as error:
        failures[statement] = str(error)
report["failures"] = failures
"""


@pytest.mark.parametrize("port", ["", "27x17", "1.5"])
def test_a_port_that_is_no_whole_number_leaves_the_handles_undefined(tmp_path, port):
    report, lines, stderr = load(tmp_path, after=IMPORTS, MONGODB_PORT=port)
    assert lines == [ERROR]
    assert "ValueError: invalid literal for int()" in stderr     # logged with the failure
    assert report["client"] is False and report["db"] is False
    failures = report["failures"]
    assert len(failures) == 4
    for statement in ("from app.modules.utils.db_vault import db", "import app.modules.utils.db_link",
                      "import app.modules.utils.bundle_slot"):
        assert "cannot import name 'db'" in failures[statement]


def test_unreachable_server_binds_the_handles_and_logs_both_lines(tmp_path):
    # A connection text as host name lets the test shorten the client's wait.
    host = f"mongodb://127.0.0.1:{free_port()}/?serverSelectionTimeoutMS=200"
    after = "import app.modules.utils.db_link, app.modules.utils.bundle_slot"
    report, lines, stderr = load(tmp_path, after=after, MONGODB_HOSTNAME=host)
    assert lines == [INFO, ERROR]
    assert "ServerSelectionTimeoutError" in stderr
    assert report["client"] and report["db"]


@pytest.mark.parametrize(
    "legacy, current, expect_legacy, expect_current, lines",
    [
        ([{"_id": 1, "v": "a"}, {"_id": 2}], None, None, [{"_id": 1, "v": "a"}, {"_id": 2}], [INFO]),
        ([{"_id": 1}], [{"_id": 9}], [{"_id": 1}], [{"_id": 9}], [INFO, ERROR]),
        (None, None, None, None, [INFO]),
    ],
    ids=["legacy only", "both", "neither"],
)
def test_legacy_collection_is_renamed(tmp_path, mongo_server, mongo,
                                      legacy, current, expect_legacy, expect_current, lines):
    for name, docs in (("lumora", legacy), ("prediction", current)):
        mongo.drop_collection(name)
        if docs:
            mongo[name].insert_many(docs)
    _, logged, _ = load(tmp_path, MONGODB_HOSTNAME=mongo_server.host,
                        MONGODB_PORT=str(mongo_server.port))
    assert logged == lines
    names = mongo.list_collection_names()
    for name, expected in (("lumora", expect_legacy), ("prediction", expect_current)):
        if expected is None:
            assert name not in names
        else:
            assert list(mongo[name].find().sort("_id")) == expected
        mongo.drop_collection(name)


def test_logging_set_by_the_host_stays(tmp_path):
    prelude = ('import logging\n'
               'logging.basicConfig(level=logging.WARNING, format="HOST|%(levelname)s|%(message)s")')
    after = ('import logging\nroot = logging.getLogger()\n'
             'report["root"] = [root.level, len(root.handlers)]\n'
             'report["own"] = [vault.logger.name, vault.logger.level, len(vault.logger.handlers)]')
    report, _, stderr = load(tmp_path, prelude=prelude, after=after, MONGODB_PORT="x")
    assert report["root"] == [30, 1]
    assert report["own"] == ["Orvalis Lumora", 0, 0]
    assert "HOST|ERROR|Could not connect to Database." in stderr


# --- the credential cipher ------------------------------------------------------------

def key(pass_phrase=PASS_PHRASE):
    return hashlib.sha256(pass_phrase.encode()).digest()


def open_independently(sealed, pass_phrase=PASS_PHRASE):
    """Decrypt with PyCryptodome directly: Base64 of vector + AES-256-CBC, SHA-256 key."""
    raw = base64.b64decode(sealed)
    return AES.new(key(pass_phrase), AES.MODE_CBC, raw[:16]).decrypt(raw[16:])


def seal_independently(plain, vector, pass_phrase=PASS_PHRASE):
    return base64.b64encode(vector + AES.new(key(pass_phrase), AES.MODE_CBC, vector).encrypt(plain))


@pytest.fixture
def cipher(vault):
    return vault.AESCipher()


@pytest.mark.parametrize(
    "text, length",
    [("", 44), ("a" * 15, 44), ("a" * 16, 64), ("a" * 14 + "é", 64), ("Zürich\nline two ✓" * 2, 88)],
    ids=["empty", "15 bytes", "16 bytes", "15 characters in 16 bytes", "multi-byte with breaks"],
)
def test_sealed_form_and_round_trip(cipher, text, length):
    sealed = cipher.encrypt(text)
    assert isinstance(sealed, bytes) and len(sealed) == length
    encoded = text.encode()
    n = 16 - len(encoded) % 16
    assert open_independently(sealed) == encoded + bytes([n]) * n
    assert cipher.decrypt(sealed) == cipher.decrypt(sealed.decode("ascii")) == text
    assert (cipher.bs, cipher._key) == (16, key())


def test_every_value_gets_its_own_vector(cipher):
    first, second = cipher.encrypt("secret"), cipher.encrypt("secret")
    assert base64.b64decode(first)[:16] != base64.b64decode(second)[:16]
    assert cipher.decrypt(first) == cipher.decrypt(second) == "secret"


def test_line_breaks_in_the_base64_text_are_skipped(cipher):
    sealed = cipher.encrypt("a somewhat longer secret").decode()
    wrapped = "\n".join(sealed[i:i + 20] for i in range(0, len(sealed), 20)) + "\n"
    assert cipher.decrypt(wrapped) == "a somewhat longer secret"


def tampered_vector(sealed):
    raw = bytearray(base64.b64decode(sealed))
    raw[15] ^= 1            # the vector's last byte: flips the last plain byte of block one
    return base64.b64encode(bytes(raw))


def other_key_value():
    # Under the other pass phrase this value decrypts to a block whose last byte is 0xA0:
    # read without checking the padding, it would unseal to the empty text.
    sealed = seal_independently(b"secret" + bytes([10]) * 10, bytes(range(16)))
    assert open_independently(sealed, "another pass phrase")[-1] == 0xA0
    return sealed


@pytest.mark.parametrize(
    "make, match",
    [
        (lambda c: c.encrypt("secret").decode()[:-1], None),                # a character removed
        (lambda c: c.encrypt("secret").decode()[:-4], None),                # truncated
        (lambda c: base64.b64encode(bytes(16)), "no cipher block"),         # a vector only
        (lambda c: base64.b64encode(bytes(8)), None),                       # shorter than a vector
        (lambda c: base64.b64encode(bytes(40)), None),                      # not whole blocks
        (lambda c: "not base64 ü", None),
        (lambda c: tampered_vector(c.encrypt("secret")), "padding"),        # altered after sealing
    ],
    ids=["character removed", "truncated", "vector only", "short", "partial block",
         "not base64", "altered"],
)
def test_values_that_do_not_unseal(cipher, make, match):
    with pytest.raises(ValueError, match=match):
        cipher.decrypt(make(cipher))


def test_another_pass_phrase_does_not_unseal(vault, monkeypatch):
    sealed = other_key_value()
    assert vault.AESCipher().decrypt(sealed) == "secret"
    monkeypatch.setenv("ORVALIS_CIPHER_KEY", "another pass phrase")
    with pytest.raises(ValueError, match="padding"):
        vault.AESCipher().decrypt(sealed)


@pytest.mark.parametrize(
    "data, kept",
    [
        (b"abc\x01", b"abc"),
        (b"abc\x03\x03\x03", b"abc"),
        (b"\x10" * 16, b""),
        (b"abc\x00", ValueError),
        (b"ab\x02\x03", ValueError),                # pad bytes disagree
        (b"a" * 15 + b"\x11" * 17, ValueError),     # more than a block
        (b"\x05" * 4, ValueError),                  # longer than the value
        (b"", ValueError),
    ],
)
def test_unpad_checks_the_padding(vault, data, kept):
    if kept is ValueError:
        with pytest.raises(ValueError):
            vault.AESCipher._unpad(data)
    else:
        assert vault.AESCipher._unpad(data) == kept


def test_pad_counts_utf8_bytes(cipher):
    assert cipher._pad("é" * 8) == "é" * 8 + chr(16) * 16
    assert cipher._pad("abc") == "abc" + chr(13) * 13


@pytest.mark.parametrize("value", [b"secret", None, 42])
def test_only_texts_are_sealed(cipher, value):
    with pytest.raises(TypeError):
        cipher.encrypt(value)


@pytest.mark.parametrize("value", [None, ""])
def test_the_pass_phrase_is_a_required_setting(vault, monkeypatch, value):
    if value is None:
        monkeypatch.delenv("ORVALIS_CIPHER_KEY")
    else:
        monkeypatch.setenv("ORVALIS_CIPHER_KEY", value)
    with pytest.raises(RuntimeError, match="ORVALIS_CIPHER_KEY"):
        vault.AESCipher()
