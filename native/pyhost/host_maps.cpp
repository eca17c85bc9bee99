/*
 * Reads required keys from host maps with a readable error, and runs a call under a temporary
 * warnings filter. `required` and `require_keys` raise the module's own MissingKeyError, so
 * `define_missing_key_error` must have run on that module first. `required_or` takes the exception
 * type from its caller instead.
 */
#include "pyhost/host_maps.hpp"

namespace pyhost {

void define_missing_key_error(const Module& mod) {
    ClassBuilder cls(mod, "MissingKeyError", {builtin("KeyError")},
                     "A map lacks a key it needs; the text says which map and which key.");
    cls.def("__str__", {arg("self")}, [](Call& c) -> py::object {
        py::tuple args = c.self().attr("args");
        // With a single argument the text is that argument as is, which avoids KeyError's quoting;
        // otherwise it falls back to Exception's wording of all the arguments.
        if (py::len(args) == 1) return py::str(args[0]);
        return builtin("Exception").attr("__str__")(c.self());
    });
    cls.build();
}

py::object required_or(py::handle error, py::handle map, const char* key, const std::string& owner) {
    py::str name(key);
    try {
        // Uses the object's __getitem__, so any subscriptable map works; only a KeyError counts as
        // missing, and other errors pass through.
        return map[name];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
    }
    raise(error, owner + " has no " + pyhost::repr(name) + ".");
}

py::object required(const Module& mod, py::handle map, const char* key, const std::string& owner) {
    return required_or(mod("MissingKeyError"), map, key, owner);
}

void require_keys(const Module& mod, py::handle map, std::initializer_list<const char*> keys,
                  const std::string& owner) {
    // Return values are dropped, and the first missing key stops the loop with its error.
    for (const char* key : keys) required(mod, map, key, owner);
}

py::object ignoring_warning(const char* message, py::handle category,
                            const std::function<py::object()>& body) {
    py::object warnings = py::module_::import("warnings");
    // The context manager is entered and exited by hand; its exit restores the warning filters
    // that were in place before.
    py::object scope = warnings.attr("catch_warnings")();
    scope.attr("__enter__")();
    py::object result;
    try {
        // filterwarnings treats `message` as a regular expression matched at the start of the
        // warning text.
        warnings.attr("filterwarnings")("ignore", py::arg("message") = message,
                                        py::arg("category") = category);
        result = body();
    } catch (py::error_already_set& e) {
        // The Python error is handed to __exit__, then rethrown whatever __exit__ returns.
        scope.attr("__exit__")(e.type(), e.value(), e.trace());
        throw;
    } catch (...) {
        // A C++ exception that is not a Python error exits the scope with no exception info.
        scope.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    scope.attr("__exit__")(py::none(), py::none(), py::none());
    return result;
}

}  // namespace pyhost
