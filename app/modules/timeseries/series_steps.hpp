// What the forecaster and the forecast chart both read of a time-series task: the series
// key of a request, the logarithmic stationarity step of the data preparation, and the
// answer of the object store.
#pragma once

#include "pyhost/pyhost.hpp"

#include <Python.h>

namespace timeseries {

namespace py = pybind11;

// An empty list, as a front end sends it when no series is picked: no selection, as None.
inline bool selects_no_series(py::handle group) {
    return PyList_CheckExact(group.ptr()) && PyList_GET_SIZE(group.ptr()) == 0;
}

// A series key as requests carry it: a list of exactly one id value stands for that value,
// a longer list for the tuple of its values, and an empty list for no selection (None);
// anything else (None, a text, a tuple, a subclass of list) is the key itself.
inline py::object series_key(py::handle group) {
    if (selects_no_series(group)) return py::none();
    if (PyList_CheckExact(group.ptr())) {
        py::list values = py::reinterpret_borrow<py::list>(group);
        if (values.size() == 1) return values[0];
        return py::tuple(values);
    }
    return py::reinterpret_borrow<py::object>(group);
}

// The step "trend_removal" of the named data-preparation `steps` when it takes the
// logarithm (method word "skew_damping", compared lower-cased as the step itself does);
// a null handle otherwise. A step without a method word raises the missing-key error.
inline py::object log_step(py::handle steps) {
    if (!steps.attr("__contains__")("trend_removal").cast<bool>()) return py::object();
    py::object step = steps[py::str("trend_removal")];
    py::object method = step.attr("stationarity_obj")[py::str("stationaryMethod")];
    if (!py::isinstance<py::str>(method)) return py::object();
    if (!method.attr("lower")().equal(py::str("skew_damping"))) return py::object();
    return step;
}

// The object store answers a read it could not make with a message text or None.
inline bool unreadable(py::handle stored) { return stored.is_none() || py::isinstance<py::str>(stored); }

// Raises ValueError "Could not read the stored <what> at '<path>'", followed by the store's
// message when it gave one.
[[noreturn]] inline void raise_unreadable(py::handle stored, py::handle path, const char* what) {
    py::str text = py::str("Could not read the stored {} at '{}'").attr("format")(what, path);
    if (py::isinstance<py::str>(stored)) text = text + py::str(": ") + py::str(stored);
    pyhost::raise(PyExc_ValueError, pyhost::str(text));
}

}  // namespace timeseries
