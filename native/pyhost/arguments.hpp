// Checks of declared argument types, with the texts the host's type checker gives.
#pragma once

#include <pybind11/pybind11.h>

namespace pyhost {

namespace py = pybind11;

// TypeError unless `value` is exactly a str or None (a subclass of str is refused); the
// text names the parameter and the type received.
void require_text_or_none(py::handle value, const char* parameter);

}  // namespace pyhost
