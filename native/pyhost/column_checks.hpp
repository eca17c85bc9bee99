// Checks of the columns a transformer reads, with errors that name the step and the column.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace pyhost {

namespace py = pybind11;

// Raises ValueError "<step>: the column 'v' is not unique in the data ..." when one of the
// columns `read` of the frame `X` is carried by more than one column; every repeated name is
// named, in the frame's order. `read` lists the labels the step reads; None (the default)
// means every column. Anything without `columns` (a series, an array, None) passes.
//
// A frame in which several columns carry one name gives back a frame where a column is
// expected, so a fill, an encoding or a scaling would take the values of another column,
// or fail deep inside a library with an error that names nothing.
void require_unique_columns(const std::string& step, py::handle X, py::handle read = py::none());

// `statistic` ("mean", "median" ...) of the column `name`, computed by `compute`; a failure
// of the data-frame library (a column of texts and numbers has no mean) becomes TypeError
// "<step>: the <statistic> of the column 'v' cannot be taken: ..." naming the kinds of
// values the column holds, with the library's own words after them.
py::object column_statistic(const std::string& step, const std::string& statistic, py::handle name,
                            py::handle column, const std::function<py::object()>& compute);

}  // namespace pyhost
