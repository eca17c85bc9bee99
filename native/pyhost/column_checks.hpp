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

// Whether a column (a series) holds texts: object or string dtype, or categories whose
// categories are such. Object columns count as text columns, whatever their cells hold.
bool is_text_column(py::handle column);
// Whether every value of a column is missing (a column without rows counts as such).
bool all_missing(py::handle column);

// Raises ValueError naming `step`, and each column of `columns` (labels of the frame `X`)
// that holds present values but is no text column, with its dtype:
// "TextCleaning: the column 'when' holds values of type datetime64[ns], not texts; only
// text columns can be <what>". A column whose values are all missing passes whatever its
// dtype: a free-text column nobody filled in is read as float64. Nothing is changed, so a
// step that checks every column first leaves the caller's frame as it was.
void require_text_columns(const std::string& step, py::handle X, py::handle columns, const std::string& what);

// `statistic` ("mean", "median" ...) of the column `name`, computed by `compute`; a failure
// of the data-frame library (a column of texts and numbers has no mean) becomes TypeError
// "<step>: the <statistic> of the column 'v' cannot be taken: it holds values of the kind
// 'mixed' (type object), not only numbers (for example 'n/a')": the kind of values and one
// value that is no number, or the library's words cut short when there is none.
py::object column_statistic(const std::string& step, const std::string& statistic, py::handle name,
                            py::handle column, const std::function<py::object()>& compute);

}  // namespace pyhost
