// Shared pieces of the metrics module: scalar helpers and the three metric bodies.
#pragma once

#include "pyhost/pyhost.hpp"

namespace score_board {

namespace py = pybind11;

// A scikit-learn metric, looked up when the calling function first needs it.
py::object metric(const char* name);

// logger.info(literal.format(value)) through the module's shared `logger`.
void log_info(const pyhost::Module& mod, const char* literal, py::handle value);

// The value as a double (anything with __float__: numpy scalars, ints, floats).
double as_double(py::handle value);

// Python's round(value, 2): nearest two-decimal value, exact halves to the even neighbour.
double round2(double value);

// NaN to 0, +inf to the largest finite double, -inf to the most negative one.
double finite(double value);

// The stepwise scaling of a raw loss shared by the regression and classification scores.
double scale_loss(const pyhost::Module& mod, double loss);

// A loss entry {"name": label, "value": value rounded to 2 places}.
py::dict loss_entry(const char* label, double value);

py::object regression(const pyhost::Module& mod, pyhost::Call& c);
py::object classification(const pyhost::Module& mod, pyhost::Call& c);
py::object clustering(const pyhost::Module& mod, pyhost::Call& c);

}  // namespace score_board
