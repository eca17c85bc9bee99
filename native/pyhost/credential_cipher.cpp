/*
 * Seals texts with PyCryptodome's AES in CBC mode and unseals them again, calling Python modules
 * from C++. Sealing pads the UTF-8 text, puts a fresh random vector before the ciphertext and
 * Base64-encodes both. Unsealing reverses these steps: decode, split off the first block as the
 * vector, decrypt the rest, check and strip the padding, then decode UTF-8. key_of and
 * configured_key give the SHA-256 key that both directions take.
 */
#include "pyhost/credential_cipher.hpp"

#include "pyhost/pyhost.hpp"

#include <algorithm>
#include <string>

namespace pyhost::credential_cipher {

namespace {

py::object aes_cbc(const py::bytes& key, const py::bytes& vector) {
    py::object aes = py::module_::import("Crypto.Cipher.AES");
    return aes.attr("new")(key, aes.attr("MODE_CBC"), vector);
}

// The decrypted blocks of a sealed value, padding included.
py::bytes open_blocks(const py::bytes& key, py::handle sealed) {
    py::bytes raw = py::module_::import("base64").attr("b64decode")(sealed);
    const py::ssize_t size = static_cast<py::ssize_t>(py::len(raw));
    // A decoded value shorter than one block gives a short vector and an empty body, which
    // PyCryptodome refuses with ValueError.
    py::object vector = raw[py::slice(0, std::min<py::ssize_t>(kBlockSize, size), 1)];
    py::object body = raw[py::slice(std::min<py::ssize_t>(kBlockSize, size), size, 1)];
    return aes_cbc(key, vector).attr("decrypt")(body);
}

}  // namespace

py::bytes key_of(const py::str& pass_phrase) {
    py::object digest = py::module_::import("hashlib").attr("sha256")(pass_phrase.attr("encode")("utf-8"));
    return digest.attr("digest")();
}

py::bytes configured_key() {
    py::object value = py::module_::import("os").attr("environ").attr("get")(kPassPhraseSetting);
    if (value.is_none() || py::len(value) == 0)
        raise(PyExc_RuntimeError,
              std::string("The credential cipher has no pass phrase: set the environment variable ") +
                  kPassPhraseSetting + " to the installation's pass phrase.");
    return key_of(py::str(value));
}

py::str pad(const py::str& text) {
    const size_t length = py::len(text.attr("encode")("utf-8"));
    // Example: a 20-byte text gives n = 12. A 16-byte text gives n = 16, a whole extra block, so
    // the padding is never empty.
    const size_t n = kBlockSize - length % kBlockSize;
    // Each pad character has code 1 to 16, so it encodes as one UTF-8 byte and the encoded length
    // becomes a multiple of 16.
    return py::str(text + py::str(std::string(n, static_cast<char>(n))));
}

py::bytes seal(const py::bytes& key, py::handle text) {
    if (!py::isinstance<py::str>(text))
        raise(PyExc_TypeError, "Only a text can be sealed, not " +
                                   pyhost::str(py::type::of(text).attr("__name__")) + ".");
    py::bytes plain = pad(py::reinterpret_borrow<py::str>(text)).attr("encode")("utf-8");
    // A new random source for every value, as PyCryptodome's own examples do.
    py::bytes vector = py::module_::import("Crypto.Random").attr("new")().attr("read")(kBlockSize);
    py::object encrypted = aes_cbc(key, vector).attr("encrypt")(plain);
    return py::module_::import("base64").attr("b64encode")(vector + encrypted);
}

py::bytes strip_padding(const py::bytes& data) {
    const std::string raw = data;
    if (raw.empty()) raise(PyExc_ValueError, "The sealed value holds no cipher block.");
    const size_t m = static_cast<unsigned char>(raw.back());
    // The check m <= raw.size() keeps the start index below from wrapping past zero.
    bool valid = m >= 1 && m <= static_cast<size_t>(kBlockSize) && m <= raw.size();
    for (size_t i = raw.size() - (valid ? m : 0); valid && i < raw.size(); ++i)
        valid = static_cast<unsigned char>(raw[i]) == m;
    if (!valid)
        raise(PyExc_ValueError,
              "The sealed value does not unseal: its padding is invalid (a different pass phrase, "
              "or a value altered after sealing).");
    return py::bytes(raw.substr(0, raw.size() - m));
}

py::str unseal(const py::bytes& key, py::handle sealed) {
    // UTF-8 decoding runs last; its UnicodeDecodeError is a subclass of ValueError.
    return strip_padding(open_blocks(key, sealed)).attr("decode")("utf-8");
}

}  // namespace pyhost::credential_cipher
