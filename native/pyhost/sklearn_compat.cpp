/*
 * Undoes scikit-learn's output wrapping for one class by restoring its own wrapped transform
 * methods and emptying its auto-wrap keys.
 */
#include "pyhost/sklearn_compat.hpp"

namespace pyhost {

void keep_own_transform_methods(py::handle cls) {
    py::dict own = cls.attr("__dict__");
    for (const char* name : {"transform", "fit_transform"}) {
        if (!own.contains(name)) continue;
        py::object method = own[name];
        if (py::hasattr(method, "__wrapped__")) py::setattr(cls, name, method.attr("__wrapped__"));
    }
    py::setattr(cls, "_sklearn_auto_wrap_output_keys", py::set());
}

}  // namespace pyhost
