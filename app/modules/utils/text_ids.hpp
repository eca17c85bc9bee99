// Record ids reach the database as filter values, so they must be plain texts: a map in
// their place would be read as a query (`{"$ne": None}` matches every record).
#pragma once

#include "pyhost/pyhost.hpp"

namespace utils_ids {

namespace py = pybind11;

// Raises TypeError unless `id` is a text; `what` names the id in the message.
inline void require_text(py::handle id, const char* what) {
    if (py::isinstance<py::str>(id)) return;
    pyhost::raise(PyExc_TypeError, std::string(what) + " must be a text, not " +
                                       pyhost::str(py::type::of(id).attr("__name__")));
}

}  // namespace utils_ids
