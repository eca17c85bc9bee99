"""The credential cipher that seals stored database passwords."""
import base64
import hashlib

import pytest
from Crypto.Cipher import AES

from tests.native import credential_cipher_probe as cipher

PASS_PHRASE = "nineteen characters"


@pytest.fixture(autouse=True)
def pass_phrase(monkeypatch):
    monkeypatch.setenv("ORVALIS_CIPHER_KEY", PASS_PHRASE)


def open_independently(sealed, pass_phrase=PASS_PHRASE):
    """Decrypt with PyCryptodome directly: Base64 of vector + AES-256-CBC, SHA-256 key."""
    raw = base64.b64decode(sealed)
    key = hashlib.sha256(pass_phrase.encode()).digest()
    return AES.new(key, AES.MODE_CBC, raw[:16]).decrypt(raw[16:])


@pytest.mark.parametrize(
    "text, length, padding",
    [
        ("", 44, 16),
        ("a" * 15, 44, 1),
        ("a" * 16, 64, 16),
        ("a" * 14 + "é", 64, 16),        # 15 characters, 16 bytes in UTF-8
        ("pässwörd-" * 4, 88, 4),          # 44 bytes in UTF-8
    ],
)
def test_sealed_form(text, length, padding):
    sealed = cipher.seal(text)
    assert isinstance(sealed, bytes) and len(sealed) == length
    assert set(sealed) <= set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")
    plain = open_independently(sealed)
    encoded = text.encode()
    n = 16 - len(encoded) % 16
    assert padding is None or n == padding
    assert plain == encoded + bytes([n]) * n
    assert cipher.unseal(sealed) == text
    assert cipher.unseal(sealed.decode("ascii")) == text


def test_each_value_gets_its_own_vector():
    first, second = cipher.seal("secret"), cipher.seal("secret")
    assert first != second and base64.b64decode(first)[:16] != base64.b64decode(second)[:16]
    assert cipher.unseal(first) == cipher.unseal(second) == "secret"


def test_base64_line_breaks_are_skipped_and_damage_fails():
    sealed = cipher.seal("secret").decode()
    assert cipher.unseal(sealed[:10] + "\n" + sealed[10:]) == "secret"
    with pytest.raises(ValueError):
        cipher.unseal(sealed[:10] + sealed[11:])


@pytest.mark.parametrize(
    "value",
    [
        base64.b64encode(bytes(16)),            # a vector and no cipher block
        base64.b64encode(bytes(8)),             # too short for a vector
        base64.b64encode(bytes(40)),            # not whole blocks
        "not base64 ü",
    ],
)
def test_malformed_values_fail(value):
    with pytest.raises(ValueError):
        cipher.unseal(value)


@pytest.mark.parametrize("value", [b"secret", None, 42])
def test_only_texts_are_sealed(value):
    with pytest.raises(TypeError):
        cipher.seal(value)


# A padding that is not PKCS#7 (a zero count, a count past the value) is refused, never
# read as an empty text.
@pytest.mark.parametrize(
    "data, kept",
    [(b"abc\x01", b"abc"), (b"abc\x03\x03\x03", b"abc"), (b"abc\x00", ValueError), (b"ab\x03", ValueError),
     (b"\x05" * 4, ValueError)],
)
def test_strip_padding(data, kept):
    if kept is ValueError:
        with pytest.raises(ValueError):
            cipher.strip_padding(data)
    else:
        assert cipher.strip_padding(data) == kept


def test_pad_counts_utf8_bytes():
    assert cipher.pad("é" * 8) == "é" * 8 + chr(16) * 16
    assert cipher.pad("abc") == "abc" + chr(13) * 13


def test_other_pass_phrase_does_not_unseal(monkeypatch):
    sealed = cipher.seal("a fairly long secret text")
    monkeypatch.setenv("ORVALIS_CIPHER_KEY", "another pass phrase")
    assert open_independently(sealed, "another pass phrase") != open_independently(sealed)
    try:  # refused (padding, text) or, rarely, garbled: never the text
        assert cipher.unseal(sealed) != "a fairly long secret text"
    except ValueError:
        pass


@pytest.mark.parametrize("value", [None, ""])
def test_missing_pass_phrase_names_the_setting(monkeypatch, value):
    if value is None:
        monkeypatch.delenv("ORVALIS_CIPHER_KEY")
    else:
        monkeypatch.setenv("ORVALIS_CIPHER_KEY", value)
    assert cipher.SETTING == "ORVALIS_CIPHER_KEY"
    for call in (lambda: cipher.seal("x"), lambda: cipher.unseal(b"AAAA")):
        with pytest.raises(RuntimeError, match="ORVALIS_CIPHER_KEY"):
            call()
