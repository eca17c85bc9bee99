// Checks of the values an operation is handed, with the texts Python or the host's type
// checker gives.
#pragma once

#include <pybind11/pybind11.h>

namespace pyhost {

namespace py = pybind11;

// TypeError unless `value` is exactly a str or None (a subclass of str is refused); the
// text names the parameter and the type received.
void require_text_or_none(py::handle value, const char* parameter);

// The items of an iterable that must hold exactly `n` parts, as Python's unpacking takes
// them: at most n + 1 items are drawn, and a wrong count is the ValueError it raises.
py::tuple unpack(py::handle parts, size_t n);

}  // namespace pyhost
