// Shared declarations of the data drift module's files.
#pragma once

#include "pyhost/pyhost.hpp"

#include <deque>
#include <string>
#include <string_view>

namespace input_shift {

namespace py = pybind11;
using pyhost::Call;
using pyhost::Module;

// UTF-8 views of Python texts, valid while the texts live. A text holding lone surrogates
// has no UTF-8 form of its own; it is encoded with surrogatepass into storage kept here.
class Utf8Views {
public:
    std::string_view view(py::handle text);

private:
    std::deque<std::string> owned_;
};

// The failure text of a numeric measure whose baseline column holds no value.
extern const char* const kEmptyBaseline;

// Static measures of one feature (input_shift_measures.cpp).
py::object compute_psi(const Module& mod, Call& c);
py::object compute_std_metric(const Module& mod, Call& c);

// Per-feature drift over lists of features (input_shift_features.cpp).
py::object compute_numeric_drift(const Module& mod, Call& c);
py::object compute_categorical_drift(const Module& mod, Call& c);
py::object compute_textual_drift(const Module& mod, Call& c);

// Tables of the drift object's own data (input_shift_tables.cpp).
py::object feature_mismatch(const Module& mod, py::object self);
py::object compute_stats(const Module& mod, Call& c);
py::object get_categorical_distribution(const Module& mod, Call& c);

}  // namespace input_shift
