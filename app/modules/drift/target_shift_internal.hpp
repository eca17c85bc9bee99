// Shared declarations of the concept drift module's files.
#pragma once

#include "pyhost/pyhost.hpp"

namespace target_shift {

namespace py = pybind11;
using pyhost::Call;
using pyhost::Module;

// The answer of transform_and_predict when the model fails on the prepared rows.
extern const char* const kPredictionFailed;

py::object transform_and_predict(const Module& mod, Call& c);

// The metric comparison between hold-out and incoming rows (target_shift_compare.cpp).
py::object performance_evaluation(const Module& mod, Call& c);

}  // namespace target_shift
