// Declarations shared by the files of the prediction module.
#pragma once

#include "pyhost/arguments.hpp"
#include "pyhost/pyhost.hpp"

#include <string>

namespace infer_engine {

namespace py = pybind11;

// The column label prefix of class probabilities.
inline constexpr const char* probability_prefix = "prediction_probability_class__";

// The Python text `value.endswith(suffix)`; raises what that raises for a non-text.
bool ends_with(py::handle value, const char* suffix);

// sorted(values), afresh at each use.
py::list sorted_list(py::handle values);

// Class positions of a Keras network that has no class operation of its own: the arg-max
// of its outputs, or output >= 0.5 for a single output.
py::object network_positions(const pyhost::Module& mod, py::handle outputs);

// Instance operations take the module for its globals (the names it imported).
py::object transform_data(const pyhost::Module& mod, pyhost::Call& c);
py::object predict(const pyhost::Module& mod, pyhost::Call& c);
py::object type_cast_data(const pyhost::Module& mod, pyhost::Call& c);
py::object get_feature_impact(const pyhost::Module& mod, pyhost::Call& c);
py::object feature_impact_distribution(const pyhost::Module& mod, pyhost::Call& c);
py::object get_tab_wise_utilities(const pyhost::Module& mod, pyhost::Call& c);
py::object handle_date_format(const pyhost::Module& mod, pyhost::Call& c);

}  // namespace infer_engine
