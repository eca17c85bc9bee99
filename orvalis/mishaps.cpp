// The package's schema error.
#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

void define_invalid_schema(const Module& mod) {
    py::object exception = py::reinterpret_borrow<py::object>(PyExc_Exception);
    ClassBuilder cls(mod, "InvalidSchema", {exception},
                     "Raised when data do not match the schema a step recorded.");
    // Formats `err_args` into the message with str.format, so any object is accepted, and hands
    // that text to Exception's own initialiser; the raw `err_args` is also kept as an attribute
    // for handlers.
    cls.def("__init__", {arg("self"), arg("err_args")}, [exception](Call& c) -> py::object {
        py::object text = py::str("The schema for the task is invalid. Arguments: {0}")
                              .attr("format")(c["err_args"]);
        exception.attr("__init__")(c.self(), text);
        c.self().attr("err_args") = c["err_args"];
        return py::none();
    });
    cls.build();
}

}  // namespace

// Registers InvalidSchema, which the SQL source step imports from orvalis.mishaps and raises when
// a read's schema differs from the fitted one.
PYBIND11_MODULE(mishaps, m) {
    init(m);
    Module mod(m);
    define_invalid_schema(mod);
}
