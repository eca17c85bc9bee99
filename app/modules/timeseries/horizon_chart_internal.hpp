// Declarations shared by the files of the forecast chart module.
#pragma once

#include "pyhost/pyhost.hpp"

namespace horizon_chart {

namespace py = pybind11;

// What a chart request leaves for the chart: the forecast, the hold-out rows, the series
// key and the frequency label.
struct History {
    py::object X_test;
    py::object group;
    py::object show_freq;
};

// The value of `key` in the chart request; a request without it raises ValueError naming
// the key ("The request has no 'startDate'.").
py::object field(py::handle request, const char* key);

// The pair (forecast, chart record) of a forecast that is not a message text.
py::object chart(const pyhost::Module& mod, py::handle request, py::object forecast, const History& h);

}  // namespace horizon_chart
