/*
 * Raises the exceptions and texts Python itself gives for a bad argument. require_text_or_none
 * names the parameter and the received type. unpack draws items one at a time, so it stops at the
 * (n + 1)-th item and reports too many or too few values as unpacking does.
 */
#include "pyhost/arguments.hpp"

#include "pyhost/pyhost.hpp"

#include <string>

namespace pyhost {

void require_text_or_none(py::handle value, const char* parameter) {
    // Py_IS_TYPE compares the exact type, so a subclass of str reaches the error.
    if (value.is_none() || Py_IS_TYPE(value.ptr(), &PyUnicode_Type)) return;
    py::object type = py::type::of(value);
    std::string module = py::cast<std::string>(py::getattr(type, "__module__", py::str("")));
    std::string name = py::cast<std::string>(type.attr("__qualname__"));
    // Builtin types are named bare ("int"); others carry their module ("numpy.float64").
    if (!module.empty() && module != "builtins") name = module + "." + name;
    raise(PyExc_TypeError, std::string("type of argument \"") + parameter +
                               "\" must be str; got " + name + " instead");
}

py::tuple unpack(py::handle parts, size_t n) {
    py::list items;
    for (py::handle item : parts) {
        if (items.size() == n)
            raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        items.append(item);
    }
    if (items.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                    ", got " + std::to_string(items.size()) + ")");
    return py::tuple(items);
}

}  // namespace pyhost
