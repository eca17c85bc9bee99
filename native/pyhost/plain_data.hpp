// Records for the host as plain data: what the standard JSON encoder writes without help.
#pragma once

#include <pybind11/pybind11.h>

namespace pyhost {

namespace py = pybind11;

// A copy of `value` made of dicts, lists, texts, Python ints, floats, bools and None:
// - maps become dicts (keys converted alike; a key that is still no text, number, bool or
//   None becomes its text), lists, tuples, sets and arrays become lists;
// - numpy and other number scalars become Python ints, floats and bools, and -0.0
//   becomes 0.0; NaN stays a float, as the encoder writes it;
// - dates and times (datetime, date, time, pandas Timestamp, numpy datetime64) become
//   ISO texts, durations ISO duration texts; NaT and pandas' NA become None;
// - a pandas Series becomes a dict by its labels, a DataFrame a list of row dicts, an
//   Index a list.
// Any other object is kept as it is.
py::object plain_data(py::handle value);

}  // namespace pyhost
