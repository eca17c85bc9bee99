/*
 * Maps values of any Python type to the text that names a class, so 1, 1.0, numpy.float64(1.0) and
 * "1" all meet at "1". class_text tests in a fixed order: None, str, int (bool included), floats,
 * numpy integers and booleans, the general missing test, then str(). ClassTexts maps each text to
 * the first class value that produced it. as_classes swaps each value for the class its text finds
 * there.
 */
#include "pyhost/class_text.hpp"

#include "pyhost/pyhost.hpp"

#include <cmath>

namespace pyhost {

namespace {

bool is_instance_of_numpy(py::handle value, const char* type) {
    PyObject* t = py::module_::import("numpy").attr(type).ptr();
    const int r = PyObject_IsInstance(value.ptr(), t);
    // A failing isinstance check leaves a Python error set, which is rethrown here.
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

std::optional<std::string> class_text(py::handle value) {
    PyObject* o = value.ptr();
    if (o == Py_None) return std::nullopt;
    if (PyUnicode_Check(o)) return py::cast<std::string>(py::reinterpret_borrow<py::str>(value));
    if (PyLong_Check(o)) return str(value);  // bool too: "True", "False"
    if (PyFloat_Check(o) || is_instance_of_numpy(value, "floating")) {
        const double d = py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(value)));
        if (std::isnan(d)) return std::nullopt;
        // Example: 2.0 gives int(2.0), so "2", and -0.0 gives "0". Infinities and 2.5 keep their
        // own str(): "inf", "2.5".
        if (std::isfinite(d) && d == std::floor(d)) return str(builtin("int")(value));
        return str(value);
    }
    if (is_instance_of_numpy(value, "integer") || is_instance_of_numpy(value, "bool_")) return str(value);
    if (is_missing(value)) return std::nullopt;
    return str(value);
}

ClassTexts::ClassTexts(py::handle classes) {
    for (py::handle value : classes) add(value);
}

void ClassTexts::add(py::handle value) {
    // try_emplace keeps the first class of a text. A value that names no class is not stored.
    if (auto text = class_text(value)) by_text_.try_emplace(*text, py::reinterpret_borrow<py::object>(value));
}

py::object ClassTexts::find(py::handle value) const {
    auto text = class_text(value);
    if (!text) return py::object();
    auto it = by_text_.find(*text);
    return it == by_text_.end() ? py::object() : it->second;
}

py::list as_classes(py::handle values, const ClassTexts& classes) {
    py::list out;
    for (py::handle value : values) {
        py::object named = classes.find(value);
        // A null object tests false, so a value naming no class stays as it came.
        out.append(named ? named : py::reinterpret_borrow<py::object>(value));
    }
    return out;
}

}  // namespace pyhost
