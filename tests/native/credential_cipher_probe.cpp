// Test-only module: the credential cipher's functions, callable from tests.
#include "pyhost/credential_cipher.hpp"
#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using namespace pyhost;
namespace cipher = pyhost::credential_cipher;

// Each function wraps the cipher directly; seal and unseal fetch the key through configured_key on
// every call, so a test can change the setting between calls.
PYBIND11_MODULE(credential_cipher_probe, m) {
    init(m);
    Module mod(m);
    // The setting's name is exposed so that tests can set it.
    mod.set("SETTING", py::str(cipher::kPassPhraseSetting));
    mod.def("key", {}, [](Call&) -> py::object { return cipher::configured_key(); });
    mod.def("seal", {arg("text")}, [](Call& c) -> py::object {
        return cipher::seal(cipher::configured_key(), c["text"]);
    });
    mod.def("unseal", {arg("sealed")}, [](Call& c) -> py::object {
        return cipher::unseal(cipher::configured_key(), c["sealed"]);
    });
    mod.def("pad", {arg("text")}, [](Call& c) -> py::object { return cipher::pad(c["text"]); });
    mod.def("strip_padding", {arg("data")}, [](Call& c) -> py::object { return cipher::strip_padding(c["data"]); });
}
