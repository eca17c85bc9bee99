// The credential cipher: seals database passwords for storage and unseals them again.
//
// AES-256 in CBC mode under the SHA-256 digest of a pass phrase, a fresh random 16-byte
// initialisation vector per value, PKCS#7 padding, and standard Base64 of vector and
// ciphertext as the sealed value (ASCII bytes). The cryptography is PyCryptodome's.
//
// The pass phrase is a setting, read from the environment variable ORVALIS_CIPHER_KEY when
// a key is asked for; there is no built-in value. Every process of one installation must
// see the same pass phrase: values sealed under one unseal only under the same one.
#pragma once

#include <pybind11/pybind11.h>

namespace pyhost::credential_cipher {

namespace py = pybind11;

// The environment variable that holds the pass phrase.
inline constexpr const char* kPassPhraseSetting = "ORVALIS_CIPHER_KEY";
// The AES block size in bytes.
inline constexpr int kBlockSize = 16;

// The 32-byte AES key of the configured pass phrase. Raises RuntimeError naming
// ORVALIS_CIPHER_KEY when the variable is not set or empty.
py::bytes configured_key();
// The 32-byte AES key of a pass phrase: the SHA-256 digest of its UTF-8 encoding.
py::bytes key_of(const py::str& pass_phrase);

// `text` followed by n characters of code n, n = 16 - (UTF-8 length of text mod 16).
py::str pad(const py::str& text);
// The bytes before a checked PKCS#7 padding: the last byte's value m must be 1 to 16 and
// the last m bytes must all hold m. Raises ValueError otherwise, which is what a value
// sealed under another pass phrase, or altered after sealing, gives in all but rare cases.
py::bytes strip_padding(const py::bytes& data);

// Seals a text: the Base64 text (as ASCII bytes) of a new random vector followed by the
// AES-256-CBC encryption of the padded UTF-8 text. Raises TypeError unless `text` is a str.
py::bytes seal(const py::bytes& key, py::handle text);
// Unseals a sealed value given as the stored bytes or as a str of the same characters.
// Characters outside the Base64 alphabet are skipped. Fails with ValueError when the value
// is not Base64, is too short for a vector and one block, is not whole blocks, has an
// invalid padding (strip_padding) or does not decode as UTF-8.
py::str unseal(const py::bytes& key, py::handle sealed);

}  // namespace pyhost::credential_cipher
