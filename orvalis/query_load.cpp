// The SQL source step: reads a task's data from MySQL, PostgreSQL or SQL Server by running
// the step's query, records the schema of the result at fit and insists on it at
// transform. Also the connection test of a set of database details.
//
// Connection values reach the client libraries as separate keyword arguments; the query
// text runs as it is, without anything joined into it. Every read opens its own
// connection and closes it, also when the read fails.
//
// Password at rest: the stored (pickled) form of a step holds its password sealed by the
// credential cipher, as bytes; a password stored in clear by earlier releases is a str.
// A sealed password is unsealed when the step connects, so that reading a pipeline back
// needs no pass phrase. The printed form of a step hides the password.
#include "pyhost/credential_cipher.hpp"
#include "pyhost/estimators.hpp"
#include "pyhost/host_maps.hpp"
#include "pyhost/pyhost.hpp"
#include "pyhost/sklearn_compat.hpp"
#include "pyhost/column_checks.hpp"
#include "pyhost/quoting.hpp"

namespace py = pybind11;
using namespace pyhost;
namespace cipher = pyhost::credential_cipher;

namespace {

const char* const kNotFitted =
    "This SqlTransformer instance is not \n"
    "            fitted yet. Call 'fit' method with appropriate arguments \n"
    "            before using this estimator.";

const char* const kInvalidSchema = "Input schema is invalid for the transformer.";

const char* const kHidden = "********";

bool is_word(py::handle value, const char* word) { return value.equal(py::str(word)); }

// A new plain dict with the items of `map` (a dict or a subclass of it).
py::dict plain_copy(py::handle map) {
    PyObject* copy = PyDict_Copy(map.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(copy);
}

// ---------------------------------------------------------------------------------------
// Connections and reads

// The password the client receives: a sealed (bytes) password is unsealed first, with its
// padding checked and its text decoded. A sealed password that does not unseal under the
// configured pass phrase (another installation's, or a changed one) is refused here,
// before any connection: unchecked, it would reach the server as an empty or garbled
// password.
py::object clear_password(py::handle password) {
    if (!py::isinstance<py::bytes>(password)) return py::reinterpret_borrow<py::object>(password);
    py::bytes key = cipher::configured_key();
    return guard([&]() -> py::object { return cipher::unseal(key, password); },
                 [&](const Failure& f) -> py::object {
                     if (!f.is(PyExc_ValueError)) f.reraise();
                     raise(PyExc_ValueError,
                           std::string("The sealed password of the SQL source step does not unseal under the "
                                       "pass phrase set in ") +
                               cipher::kPassPhraseSetting +
                               ": set it to the pass phrase the pipeline was stored with. No connection was "
                               "tried.");
                 });
}

py::object create_connection(const Module& mod, py::handle self) {
    py::object task_type = self.attr("task_type");
    if (is_word(task_type, "mssql")) {
        return kw_call(mod("pymssql").attr("connect"),
                       kwargs({{"server", self.attr("server")},
                               {"port", self.attr("port")},
                               {"user", self.attr("username")},
                               {"password", clear_password(self.attr("password"))},
                               {"database", self.attr("database")}}));
    }
    if (is_word(task_type, "mysql")) {
        return kw_call(mod("mysql").attr("connector").attr("connect"),
                       kwargs({{"user", self.attr("username")},
                               {"password", clear_password(self.attr("password"))},
                               {"host", self.attr("server")},
                               {"port", self.attr("port")},
                               {"database", self.attr("database")}}));
    }
    if (is_word(task_type, "postgresql")) {
        return kw_call(mod("psycopg2").attr("connect"),
                       kwargs({{"database", self.attr("database")},
                               {"user", self.attr("username")},
                               {"password", clear_password(self.attr("password"))},
                               {"host", self.attr("server")},
                               {"port", self.attr("port")}}));
    }
    raise(PyExc_ValueError, "Unknown SQL source type " + pyhost::quote_repr(task_type) +
                                ": the step reads from 'mssql', 'mysql' or 'postgresql'.");
}

// One read of the source on a connection of its own, closed in every case. A failure of
// the read is the one reported, even when closing fails after it.
py::tuple read_source(py::handle self) {
    py::object connection = self.attr("_create_connection")();
    py::tuple result;
    try {
        result = self.attr("_get_schema")(connection);
    } catch (py::error_already_set&) {
        try {
            connection.attr("close")();
        } catch (py::error_already_set& close_error) {
            close_error.discard_as_unraisable("closing the connection after a failed read");
        }
        throw;
    }
    connection.attr("close")();
    return result;
}

// ---------------------------------------------------------------------------------------
// Stored form

// A copy of a source record whose printed form hides the password. get_params hands it
// out, so that printing a step or a pipeline holding it never shows the password, while a
// clone still receives the real values.
void define_masked_record(const Module& mod) {
    ClassBuilder cls(mod, "MaskedRecord", {import("builtins").attr("dict")},
                     "A source record whose printed form hides the password.");
    cls.def("__repr__", {arg("self")}, [](Call& c) -> py::object {
        py::dict shown = plain_copy(c.self());
        if (shown.contains("password") && !shown["password"].is_none()) shown["password"] = kHidden;
        return py::repr(shown);
    });
    cls.build();
}

// A copy of `record` with its clear password sealed; records without a clear
// password come back as they are (a masked record as a plain map).
py::object sealed_record(const Module& mod, py::handle record, py::object& key) {
    if (!py::isinstance<py::dict>(record)) return py::reinterpret_borrow<py::object>(record);
    const bool masked = py::isinstance(record, mod("MaskedRecord"));
    py::object password = py::reinterpret_borrow<py::dict>(record).contains("password")
                              ? py::object(record["password"])
                              : py::object(py::none());
    if (!py::isinstance<py::str>(password))
        return masked ? py::object(plain_copy(record)) : py::reinterpret_borrow<py::object>(record);
    py::object copy = masked ? py::object(plain_copy(record)) : mod("copy")(record);
    if (!key) key = cipher::configured_key();
    copy["password"] = cipher::seal(key, password);
    return copy;
}

py::object stored_state(const Module& mod, py::handle self) {
    // A copy: the base class may hand out the live attribute dict.
    py::dict state = plain_copy(mod("BaseEstimator").attr("__getstate__")(self));
    py::object key;
    if (state.contains("password") && py::isinstance<py::str>(state["password"])) {
        key = cipher::configured_key();
        state["password"] = cipher::seal(key, state["password"]);
    }
    if (state.contains("sql_object")) state["sql_object"] = sealed_record(mod, state["sql_object"], key);
    return state;
}

// ---------------------------------------------------------------------------------------

// The connection details, read from `sql_object`; every key is read before any is set.
void derive_connection(py::handle self) {
    py::object record = self.attr("sql_object");
    py::object task_type = record[py::str("task_type")];
    py::object server = record[py::str("server")];
    py::object port = py::str(record[py::str("port")]);
    py::object database = record[py::str("database")];
    py::object username = record[py::str("username")];
    py::object password = record[py::str("password")];
    py::object query = record[py::str("query")];
    self.attr("task_type") = task_type;
    self.attr("server") = server;
    self.attr("port") = port;
    self.attr("database") = database;
    self.attr("username") = username;
    self.attr("password") = password;
    self.attr("trusted") = py::bool_(username.is_none());
    self.attr("query") = query;
}

void define_sql_transformer(const Module& mod) {
    ClassBuilder cls(mod, "SqlTransformer", {mod("BaseEstimator"), mod("TransformerMixin")},
                     "Reads a task's data by running `query` on a MySQL, PostgreSQL or SQL Server "
                     "database; fit records the result's schema, transform insists on it.");

    cls.def("__init__", {arg("self"), arg("logger"), arg("sql_object")}, [](Call& c) -> py::object {
        py::object self = c.self();
        self.attr("logger") = c["logger"];
        self.attr("sql_object") = c["sql_object"];
        self.attr("input_schema") = py::list();
        self.attr("output_schema") = py::list();
        derive_connection(self);
        self.attr("column_map") = py::dict();
        return py::none();
    });
    def_set_params(cls, {"sql_object"}, derive_connection);

    cls.def("_get_schema", {arg("self"), arg("db_connection")}, [mod](Call& c) -> py::object {
        py::object self = c.self();
        // pandas warns on every read through a plain connection of the client libraries
        // (pymysql, psycopg2, pyodbc), which are the connections this step makes on purpose:
        // the host cannot act on it, so that one warning is ignored for this read only.
        py::object data = ignoring_warning("pandas only supports SQLAlchemy", builtin("UserWarning"), [&] {
            return mod("pd").attr("read_sql_query")(self.attr("query"), c["db_connection"]);
        });
        // A query may name one column twice (SELECT a, a ...).
        require_unique_columns("SqlTransformer", data);
        py::object builder = mod("DataFrameSchema")(self.attr("logger"));
        py::tuple result = builder.attr("get_formatted_data_and_schema")(data);
        if (py::len(self.attr("column_map")) == 0) self.attr("column_map") = builder.attr("column_map");
        return py::make_tuple(result[0], result[1]);
    }, "The pair (schema table, formatted frame) of one read of `query` through the connection.");

    cls.def("_create_connection", {arg("self")}, [mod](Call& c) -> py::object {
        return create_connection(mod, c.self());
    }, "A new connection of the client library that `task_type` names.");

    cls.def("fit", {arg("self"), arg("X", py::none()), arg("y", py::none()), varkw("fit_params")},
            [](Call& c) -> py::object {
                py::object self = c.self();
                py::dict fit_params = c.varkw();
                if (fit_params.contains("query")) self.attr("query") = fit_params["query"];
                py::tuple result = read_source(self);
                self.attr("input_schema") = result[0];
                return self;
            });

    cls.def("fit_transform", {arg("self"), arg("X"), arg("y", py::none()), varkw("fit_params")},
            [](Call& c) -> py::object {
                py::object self = c.self();
                py::dict kw = c.varkw();
                kw["X"] = c["X"];
                kw["y"] = c["y"];
                self.attr("fit")(**kw);
                return self.attr("transform")(**kwargs({{"X", c["X"]}, {"y", c["y"]}}));
            });

    cls.def("transform", {arg("self"), arg("X", py::none()), arg("y", py::none())},
            [mod](Call& c) -> py::object {
                py::object self = c.self();
                if (py::len(self.attr("input_schema")) == 0) raise_not_fitted(kNotFitted);
                py::tuple result = read_source(self);
                self.attr("output_schema") = result[0];
                py::object valid = mod("DataFrameSchema").attr("is_schema_valid")(
                    self.attr("input_schema"), self.attr("output_schema"));
                if (!py::bool_(valid)) raise(mod("InvalidSchema"), mod("InvalidSchema")(kInvalidSchema));
                return result[1];
            });

    cls.def("get_params", {arg("self"), arg("deep", py::bool_(true))}, [mod](Call& c) -> py::object {
        py::dict params = mod("BaseEstimator").attr("get_params")(c.self(), c["deep"]);
        if (params.contains("sql_object")) {
            py::object record = params["sql_object"];
            if (py::isinstance<py::dict>(record) && !py::isinstance(record, mod("MaskedRecord")))
                params["sql_object"] = mod("MaskedRecord")(record);
        }
        return params;
    }, "The parameters; `sql_object` as a copy whose printed form hides the password.");

    cls.def("__getstate__", {arg("self")}, [mod](Call& c) -> py::object {
        return stored_state(mod, c.self());
    }, "The stored form: the attributes, with a clear password sealed.");

    // Copies stay in memory: they keep the attributes as they are, without sealing (which
    // pickling's state would do, and which needs the pass phrase).
    cls.def("__copy__", {arg("self")}, [](Call& c) -> py::object {
        py::object self = c.self();
        py::object type = py::type::of(self);
        py::object twin = type.attr("__new__")(type);
        twin.attr("__dict__").attr("update")(self.attr("__dict__"));
        return twin;
    });
    cls.def("__deepcopy__", {arg("self"), arg("memo", py::none())}, [mod](Call& c) -> py::object {
        py::object self = c.self();
        py::object memo = c["memo"].is_none() ? py::object(py::dict()) : c["memo"];
        py::object type = py::type::of(self);
        py::object twin = type.attr("__new__")(type);
        memo[import("builtins").attr("id")(self)] = twin;
        twin.attr("__dict__").attr("update")(mod("deepcopy")(self.attr("__dict__"), memo));
        return twin;
    });

    // Owners call transform() without data: the step reads its own.
    keep_own_transform_methods(cls.build());
}

// ---------------------------------------------------------------------------------------
// Connection test

py::object connection_test(const Module& mod, py::handle details) {
    py::dict settings;
    settings["host"] = details[py::str("address")];
    settings["port"] = details[py::str("port")];
    settings["user"] = details[py::str("username")];
    settings["password"] = details[py::str("password")];
    py::object source = details[py::str("source")];

    py::object connect, error_type;
    if (is_word(source, "mysql")) {
        connect = mod("mysql").attr("connector").attr("connect");
        error_type = mod("mysql").attr("connector").attr("Error");
    } else if (is_word(source, "postgresql")) {
        connect = mod("psycopg2").attr("connect");
        error_type = mod("psycopg2").attr("Error");
    } else if (is_word(source, "mssql")) {
        connect = mod("pymssql").attr("connect");
        error_type = mod("pymssql").attr("Error");
    } else {
        return py::make_tuple("Unknown database source " + pyhost::quote_repr(source) +
                                  ": expected 'mysql', 'postgresql' or 'mssql'.",
                              "error");
    }
    return guard(
        [&]() -> py::object {
            kw_call(connect, settings).attr("close")();
            return py::make_tuple("Successful Database connection", "success");
        },
        [&](const Failure& failure) -> py::object {
            if (!failure.is(error_type)) failure.reraise();
            if (is_word(source, "mssql")) return py::make_tuple("Invalid connection details", "error");
            if (is_word(source, "mysql")) {
                py::object errno_ = getattr(failure.value, "errno", py::none());
                py::object codes = mod("errorcode");
                if (errno_.equal(codes.attr("ER_ACCESS_DENIED_ERROR")))
                    return py::make_tuple("Something is wrong with your user name or password", "error");
                if (errno_.equal(codes.attr("ER_BAD_DB_ERROR")))
                    return py::make_tuple("Database does not exist", "error");
            }
            return py::make_tuple(py::str(failure.brief()), "error");
        });
}

void load_imports(const Module& mod) {
    import("mysql.connector");
    mod.import("mysql", "mysql");
    mod.import_from("errorcode", "mysql.connector", "errorcode");
    mod.import("psycopg2", "psycopg2");
    mod.import("pymssql", "pymssql");
    mod.import("pd", "pandas");
    mod.import_from("copy", "copy", "copy");
    mod.import_from("deepcopy", "copy", "deepcopy");
    mod.import_from("BaseEstimator", "sklearn.base", "BaseEstimator");
    mod.import_from("TransformerMixin", "sklearn.base", "TransformerMixin");
    mod.import_from("NotFittedError", "sklearn.exceptions", "NotFittedError");
    mod.import_from("InvalidSchema", "orvalis.mishaps", "InvalidSchema");
    mod.import_from("DataFrameSchema", "ov_core.tabular_data.transformers.build_schema", "DataFrameSchema");
}

}  // namespace

PYBIND11_MODULE(query_load, m) {
    init(m);
    Module mod(m);
    load_imports(mod);
    define_masked_record(mod);
    define_sql_transformer(mod);
    mod.def("test_connection", {arg("connection_obj")}, [mod](Call& c) -> py::object {
        return connection_test(mod, c["connection_obj"]);
    }, "(message, status): whether a database server accepts the details `address`, `port`, "
       "`username`, `password` for the client that `source` names.");
}
