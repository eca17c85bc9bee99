// The class flags of multi-label targets, shared by the concept drift runner and the drift
// report.
#pragma once

#include "pyhost/pyhost.hpp"

namespace drift_flags {

namespace py = pybind11;

// One column per class name, in the given order, under the given row labels: whether the
// target text holds the class name anywhere (a missing target holds none).
inline py::object class_flags(py::handle frame_type, py::handle targets, py::handle class_names,
                              py::handle labels) {
    py::object text = targets.attr("str");
    py::dict columns;
    for (py::handle name : class_names)
        columns[name] = text.attr("find")(name).attr("gt")(-1).attr("to_numpy")();
    return frame_type(columns, py::arg("index") = labels);
}

}  // namespace drift_flags
