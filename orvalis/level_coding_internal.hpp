// Shared declarations of the level_coding module: the categorical encoder step and the
// hashing-encoder fit it installs.
#pragma once

#include "pyhost/pyhost.hpp"
#include "pyhost/column_checks.hpp"

#include <string>

namespace level_coding {

namespace py = pybind11;
using pyhost::Call;
using pyhost::Module;

// The hashing-encoder fit (level_coding_hashing.cpp).
py::object hashing_fit(const Module& mod, Call& c);

// Construction, the derived columns, the encoder factory and the class names
// (level_coding_config.cpp).
py::object construct(const Module& mod, Call& c);
// `input_feature`: the columns of `cat_obj_ui`, group after group (also after set_params).
void derive(py::handle self);
py::object generate_encoder(const Module& mod, Call& c);
py::object get_class_names(const Module& mod, Call& c);

// Fitting the encoder groups (level_coding_fit.cpp).
py::object fit(const Module& mod, Call& c);
py::object fit_transform(const Module& mod, Call& c);
py::object get_encoder_obj_mapping(const Module& mod, Call& c);

// Encoding and column naming (level_coding_encode.cpp).
py::object transform(const Module& mod, Call& c);
py::object encoded_df(const Module& mod, Call& c);

// Decoding (level_coding_inverse.cpp).
py::object inverse_transform(const Module& mod, Call& c);

// Small helpers shared by the files above.
inline py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}
// The distinct members of a list, in order of first appearance.
inline py::list distinct(py::handle values) {
    return py::list(builtin("dict").attr("fromkeys")(values));
}
// Python's `a > b` and `a == b`.
inline bool greater(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool is_text(py::handle obj, const char* text) {
    return py::isinstance<py::str>(obj) && py::cast<std::string>(obj) == text;
}

}  // namespace level_coding
