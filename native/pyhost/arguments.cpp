#include "pyhost/arguments.hpp"

#include "pyhost/pyhost.hpp"

#include <string>

namespace pyhost {

void require_text_or_none(py::handle value, const char* parameter) {
    if (value.is_none() || Py_IS_TYPE(value.ptr(), &PyUnicode_Type)) return;
    py::object type = py::type::of(value);
    std::string module = py::cast<std::string>(py::getattr(type, "__module__", py::str("")));
    std::string name = py::cast<std::string>(type.attr("__qualname__"));
    if (!module.empty() && module != "builtins") name = module + "." + name;
    raise(PyExc_TypeError, std::string("type of argument \"") + parameter +
                               "\" must be str; got " + name + " instead");
}

}  // namespace pyhost
