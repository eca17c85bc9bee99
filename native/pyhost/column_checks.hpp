// Checks of the columns a transformer reads, with errors that name the step and the column.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace pyhost {

namespace py = pybind11;

// "a", "a and b", "a, b and c": the items of a list of names in a sentence.
std::string listed(const std::vector<std::string>& items);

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
// Periods and intervals, which pandas also reports as of the kind "O", are no texts.
bool is_text_column(py::handle column);
// Whether every value of a column is missing (a column without rows counts as such).
bool all_missing(py::handle column);

// The labels a step's `columns` setting names: one label (a text, or anything that is not a
// list) is that one column; a list, tuple, index ... names each of its items.
py::list named_columns(py::handle columns);

// Raises KeyError naming `step`, each label of `columns` (a list of labels) that is no
// column of `X`, and the setting that named them: "Imputer: the column 'nope' named in
// 'colName' is not in the data". pandas' own KeyError holds the bare name, whole.
void require_columns(const std::string& step, py::handle X, py::handle columns, const std::string& setting);
// X[name], raising require_columns' KeyError when X has no column `name`.
py::object column_of(const std::string& step, py::handle X, py::handle name, const std::string& setting);

// require_columns, then ValueError naming `step`, and each column that holds present values
// but is no text column, with its dtype: "TextCleaning: the column 'when' holds values of type
// datetime64[ns], not texts; only text columns can be <what>". A column whose values are
// all missing passes whatever its dtype: a free-text column nobody filled in is read as
// float64. Nothing is changed, so a step that checks every column first leaves the caller's
// frame as it was. Names are quoted under the value bound.
void require_text_columns(const std::string& step, py::handle X, py::handle columns, const std::string& setting,
                          const std::string& what);

// The cells of a column as the text steps read them: an object series under the column's
// index and name, a missing cell the empty text, every other cell its text (str). A column
// of categories gives the texts of its values, and a column of a nullable type (Int64,
// Float64, boolean, string) whose values are all missing gives empty texts, as the same
// column held as objects does.
py::object texts_or_empty(py::handle column);

// Raises ValueError "<step>: the setting '<setting>' 'XYZ' names no frequency ..." when the
// data-frame library does not read `value` (None included) as a frequency such as "D" or
// "W-SAT"; its own error names neither the step nor the setting.
void require_frequency(const std::string& step, const std::string& setting, py::handle value);

// `statistic` ("mean", "median" ...) of the column `name`, computed by `compute`; a failure
// of the data-frame library (a column of texts and numbers has no mean) becomes TypeError
// "<step>: the <statistic> of the column 'v' cannot be taken: it holds values of the kind
// 'mixed' (type object), not only numbers (for example 'n/a')": the kind of values and one
// value that is no number, or the library's words cut short when there is none.
py::object column_statistic(const std::string& step, const std::string& statistic, py::handle name,
                            py::handle column, const std::function<py::object()>& compute);

}  // namespace pyhost
