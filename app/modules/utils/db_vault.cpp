// The configuration store's connection: the process's one MongoDB client and its database
// "ov-lumora", made when the module is first imported from four environment settings, and
// the credential cipher that seals stored database passwords.
//
// Importers take `client` and `db` by name. When the client cannot be made (a port that is
// no whole number, settings the client library refuses) neither name is bound, so those
// importers fail to load with an import error naming the missing handle; when only the
// server cannot be reached both are bound and each later operation fails on its own.
#include "pyhost/credential_cipher.hpp"
#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using namespace pyhost;
namespace cipher = pyhost::credential_cipher;

namespace {

const char* const kLoggerName = "Orvalis Lumora";
const char* const kDatabaseName = "ov-lumora";
const char* const kLegacyCollection = "lumora";
const char* const kCurrentCollection = "prediction";

void import_dependencies(const Module& mod) {
    mod.import("base64", "base64");
    mod.import("hashlib", "hashlib");
    mod.import("logging", "logging");
    mod.import("os", "os");
    mod.import_from("Random", "Crypto", "Random");
    mod.import_from("AES", "Crypto.Cipher", "AES");
    mod.import_from("MongoClient", "pymongo", "MongoClient");
}

// The value of an environment variable, or `fallback` when it is not set (a variable set
// to an empty text is used as it is).
py::object setting(const Module& mod, const char* variable, py::handle fallback) {
    return mod("os").attr("environ").attr("get")(variable, fallback);
}

// Reads the settings, makes the client, binds the handles and gives the legacy collection
// its current name. Every failure is logged as one line and loading goes on.
void connect_at_load(const Module& mod) {
    py::object logging = mod("logging");
    py::object logger = logging.attr("getLogger")(kLoggerName);
    mod.set("logger", logger);
    logging.attr("basicConfig")(**kwargs({{"level", logging.attr("DEBUG")}}));

    guard(
        [&]() -> py::object {
            mod.set("default_host", py::str("127.0.0.1"));
            mod.set("default_port", py::int_(27017));
            mod.set("default_username", py::str(""));
            mod.set("default_password", py::str(""));
            mod.set("db_host", setting(mod, "MONGODB_HOSTNAME", mod("default_host")));
            mod.set("db_port", setting(mod, "MONGODB_PORT", mod("default_port")));
            mod.set("db_username", setting(mod, "MONGODB_USERNAME", mod("default_username")));
            mod.set("db_password", setting(mod, "MONGODB_PASSWORD", mod("default_password")));

            py::object port = builtin("int")(mod("db_port"));
            py::object client = mod("MongoClient")(
                mod("db_host"), port,
                **kwargs({{"username", mod("db_username")}, {"password", mod("db_password")}}));
            mod.set("client", client);
            // Making the client does not wait for the server: this line says the client stands.
            logger.attr("info")("Database connection has been established!!!");
            py::object db = client[py::str(kDatabaseName)];
            mod.set("db", db);

            // The first exchange with the server.
            py::list names = db.attr("list_collection_names")();
            if (names.contains(py::str(kLegacyCollection)))
                db[py::str(kLegacyCollection)].attr("rename")(kCurrentCollection);
            return py::none();
        },
        [&](const Failure& failure) -> py::object {
            log_exception(logger, "Could not connect to Database.", failure);
            return py::none();
        });
}

void define_cipher(const Module& mod) {
    ClassBuilder cls(mod, "AESCipher", {builtin("object")},
                     "Seals texts (database passwords) for storage and unseals them: AES-256 in "
                     "CBC mode under the SHA-256 digest of the pass phrase set in "
                     "ORVALIS_CIPHER_KEY, a fresh random vector per value, PKCS#7 padding, "
                     "Base64 of vector and ciphertext as ASCII bytes.");
    cls.def("__init__", {arg("self")}, [](Call& c) -> py::object {
        py::object self = c.self();
        self.attr("bs") = py::int_(cipher::kBlockSize);
        self.attr("_key") = cipher::configured_key();
        return py::none();
    });
    cls.def("encrypt", {arg("self"), arg("text")}, [](Call& c) -> py::object {
        return cipher::seal(c.self().attr("_key"), c["text"]);
    }, "The sealed form of a text, as bytes.");
    cls.def("decrypt", {arg("self"), arg("enc_text")}, [](Call& c) -> py::object {
        return cipher::unseal(c.self().attr("_key"), c["enc_text"]);
    }, "The text of a sealed value given as bytes or as a text of the same characters; "
       "ValueError when it does not unseal under this pass phrase.");
    cls.def("_pad", {arg("self"), arg("s")}, [](Call& c) -> py::object {
        py::object text = c["s"];
        if (!PyUnicode_Check(text.ptr()))
            raise(PyExc_TypeError, "Only a text can be padded, not " +
                                       pyhost::str(py::type::of(text).attr("__name__")) + ".");
        return cipher::pad(py::reinterpret_borrow<py::str>(text));
    });
    cls.def_static("_unpad", {arg("s")}, [](Call& c) -> py::object {
        return cipher::strip_padding(c["s"]);
    });
    cls.build();
}

}  // namespace

PYBIND11_MODULE(db_vault, m) {
    init(m);
    Module mod(m);
    import_dependencies(mod);
    connect_at_load(mod);
    define_cipher(mod);
}
