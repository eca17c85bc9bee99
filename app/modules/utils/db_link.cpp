// Database-connection and SQL-query records of the configuration store: the twin service
// classes Connection (collection db_connection) and SqlConfig (collection sql_config),
// each with create, read (list, display record, full record), update and remove.
//
// A connection's password is sealed with AESCipher before it is stored and is never part
// of a list entry, a display record or a log line; only the full record carries it, sealed.
// Ids that reach a filter must be texts and keys of the host's maps must not start with
// "$", so that no map the host passes can turn into a query operator. A write that fails
// is reported as a failure by the operation that made it.
#include "pyhost/doc_store.hpp"
#include "pyhost/host_maps.hpp"
#include "pyhost/pyhost.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
using namespace pyhost;
namespace store = pyhost::doc_store;

namespace {

const char* const kHidden = "********";

// What tells the two record kinds apart; everything else they share.
struct RecordKind {
    const char* class_name;
    const char* collection;
    const char* id_key;           // the id's key in results
    const char* id_param;         // the id's parameter name
    const char* map_param;        // the host map's parameter name
    const char* create_name;
    const char* read_name;
    const char* update_name;
    const char* remove_name;
    const char* helper_name;      // the private write helper, as Python names it in the class
    bool sealed_password;
    std::vector<const char*> summary_fields;
    const char* helper_done;      // the write helper's success text
    const char* list_debug;
    const char* list_failure;
    const char* update_debug;
    const char* update_failure;
    const char* removal_info;
    const char* removal_failure;
    const char* record_words;     // for the failure of a create
};

const RecordKind kConnection{
    "Connection", "db_connection", "connectionId", "connection_id", "db_config",
    "create_db_connection", "get_db_connection", "update_db_connection", "remove_db_connection",
    "_Connection__update_db_collection", true,
    {"connectionName", "createdAt", "createdBy", "source"},
    "Updated db connection",
    "Retrieved db connection info : ",
    "Error at fetching db connection info ",
    "Updated db connection info of ",
    "error at updating db connection connection: ",
    "Db connection ",
    "error at removing db connection from db: ",
    "db connection",
};

const RecordKind kSqlConfig{
    "SqlConfig", "sql_config", "configId", "config_id", "sql_config",
    "create_sql_config", "get_sql_config", "update_sql_config", "remove_sql_config",
    "_SqlConfig__update_sql_collection", false,
    {"configName", "createdAt", "createdBy", "sqlQuery"},
    "Updated sql config",
    "Retrieved sql config info : ",
    "Error at fetching sql config info ",
    "Updated sql config info of ",
    "error at updating sql config: ",
    "Sql config ",
    "error at removing sql config from db: ",
    "sql config",
};

py::object collection(const Module& mod, const RecordKind& kind) {
    return mod("db").attr(kind.collection);
}

// Moves the stored `_id` of a document to the record kind's id key.
void rename_id(py::handle document, const RecordKind& kind) {
    document[py::str(kind.id_key)] = document.attr("pop")("_id");
}

// Removes `password` from a document; a document without it fails with KeyError.
void drop_password(py::handle document) {
    if (PyObject_DelItem(document.ptr(), py::str("password").ptr()) != 0) throw py::error_already_set();
}

// Replaces the clear password in the host's map by its sealed form; a map without one is
// refused with a message naming the key.
void seal_password(const Module& mod, py::handle map) {
    py::object clear = required(mod, map, "password", "The connection");
    map[py::str("password")] = mod("AESCipher")().attr("encrypt")(clear);
}

// The text form of a map for a log line, with any password hidden.
std::string loggable(py::handle map) {
    py::dict shown = py::module_::import("builtins").attr("dict")(map);
    if (shown.contains("password")) shown["password"] = py::str(kHidden);
    return pyhost::str(shown);
}

void define_record_class(const Module& mod, const RecordKind& kind) {
    ClassBuilder cls(mod, kind.class_name, {builtin("object")});
    const RecordKind* k = &kind;

    cls.def("__init__", {arg("self"), arg("logger")}, [](Call& c) -> py::object {
        c.self().attr("logger") = c["logger"];
        return py::none();
    });

    cls.def(kind.helper_name, {arg("self"), arg(kind.id_param), arg("data")},
            [mod, k](Call& c) -> py::object {
                return guard(
                    [&]() -> py::object {
                        store::upsert_set(collection(mod, *k), c[k->id_param], c["data"]);
                        return py::str(k->helper_done);
                    },
                    [&](const Failure& f) -> py::object {
                        return store::failure_text(c.self().attr("logger"),
                                                   "Error at updating collection: ", f);
                    });
            });

    cls.def(kind.create_name, {arg("self"), arg(kind.map_param)}, [mod, k](Call& c) -> py::object {
        py::object map = c[k->map_param];
        store::refuse_operator_keys(map);
        py::str id = store::new_object_id();
        map["createdBy"] = store::new_object_id();
        map["createdAt"] = store::local_now();
        if (k->sealed_password) seal_password(mod, map);
        py::object written = c.self().attr(k->helper_name)(id, map);
        if (k->sealed_password) drop_password(map);
        if (!written.equal(py::str(k->helper_done)))
            raise(PyExc_RuntimeError, std::string("The ") + k->record_words +
                                          " was not stored: " + pyhost::str(written));
        return map;
    });

    cls.def(kind.read_name, {arg("self"), arg(kind.id_param), arg("get_details", py::bool_(false))},
            [mod, k](Call& c) -> py::object {
        py::object self = c.self();
        py::object id = c[k->id_param];
        if (id.is_none()) {
            return guard(
                [&]() -> py::object {
                    py::dict projection;
                    projection["_id"] = 1;
                    for (const char* field : k->summary_fields) projection[field] = 1;
                    py::list entries;
                    for (py::handle document : collection(mod, *k).attr("find")(py::dict(), projection)) {
                        rename_id(document, *k);
                        entries.append(document);
                    }
                    self.attr("logger").attr("debug")(k->list_debug + pyhost::str(entries));
                    return entries;
                },
                [&](const Failure& f) -> py::object {
                    return store::failure_text(self.attr("logger"), k->list_failure, f);
                });
        }
        if (truthy(c["get_details"])) {
            // The full record, sealed password included; failures reach the caller.
            store::require_text_id(id, "id");
            return collection(mod, *k).attr("find_one")(store::match("_id", id));
        }
        return guard(
            [&]() -> py::object {
                store::require_text_id(id, "id");
                py::object result = py::dict();
                for (py::handle document : collection(mod, *k).attr("find")(store::match("_id", id))) {
                    rename_id(document, *k);
                    if (k->sealed_password) drop_password(document);
                    self.attr("logger").attr("debug")("Retrieved info of " + pyhost::str(id) + " : " +
                                                      pyhost::str(document));
                    result = py::reinterpret_borrow<py::object>(document);
                }
                return result;
            },
            [&](const Failure& f) -> py::object {
                return store::failure_text(self.attr("logger"), "Error at fetching details ", f);
            });
    });

    cls.def(kind.update_name, {arg("self"), arg(kind.id_param), arg(kind.map_param)},
            [mod, k](Call& c) -> py::object {
        py::object self = c.self();
        return guard(
            [&]() -> py::object {
                py::object id = c[k->id_param];
                py::object map = c[k->map_param];
                store::require_text_id(id, "id");
                store::refuse_operator_keys(map);
                if (k->sealed_password) seal_password(mod, map);
                py::object written = self.attr(k->helper_name)(id, map);
                if (!written.equal(py::str(k->helper_done))) raise(PyExc_RuntimeError, written);
                py::object document = collection(mod, *k).attr("find_one")(store::match("_id", id));
                if (document.is_none()) return py::none();
                rename_id(document, *k);
                if (k->sealed_password) drop_password(document);
                self.attr("logger").attr("debug")(k->update_debug + pyhost::str(id) + " : " + loggable(map));
                return document;
            },
            [&](const Failure& f) -> py::object {
                return store::failure_text(self.attr("logger"), k->update_failure, f);
            });
    });

    cls.def(kind.remove_name, {arg("self"), arg(kind.id_param)}, [mod, k](Call& c) -> py::object {
        py::object self = c.self();
        return guard(
            [&]() -> py::object {
                py::object id = c[k->id_param];
                store::require_text_id(id, "id");
                store::require_acknowledged(collection(mod, *k).attr("delete_many")(store::match("_id", id)));
                self.attr("logger").attr("info")(k->removal_info + pyhost::str(id) + " has been removed.");
                py::dict receipt;
                receipt[k->id_key] = id;
                return receipt;
            },
            [&](const Failure& f) -> py::object {
                return store::failure_text(self.attr("logger"), k->removal_failure, f);
            });
    });

    cls.build();
}

}  // namespace

PYBIND11_MODULE(db_link, m) {
    init(m);
    Module mod(m);
    define_missing_key_error(mod);
    store::import_from_vault(mod, {"AESCipher"});
    store::import_from_vault(mod, {"db"});
    define_record_class(mod, kConnection);
    define_record_class(mod, kSqlConfig);
}
