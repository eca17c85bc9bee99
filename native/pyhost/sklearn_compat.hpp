// Differences between the scikit-learn release in use and the one our stored pipelines
// were written for, handled once for every module.
#pragma once

#include <pybind11/pybind11.h>

namespace pyhost {

namespace py = pybind11;

// scikit-learn 1.2 and later wrap the `transform` and `fit_transform` that a
// TransformerMixin subclass defines in a wrapper whose first data argument `X` is required,
// which breaks steps whose `transform(X=None, y=None)` is called with no argument. Puts the
// class's own methods back and turns the output wrapping off for the class, as the class
// keyword `auto_wrap_output_keys=None` would. Call after ClassBuilder::build().
void keep_own_transform_methods(py::handle cls);

}  // namespace pyhost
