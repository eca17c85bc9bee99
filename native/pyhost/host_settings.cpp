#include "pyhost/host_settings.hpp"

#include "pyhost/pyhost.hpp"

#include <string>

namespace pyhost {

py::object text_model_folder() {
    return guard(
        [&]() -> py::object {
            py::object config = import("config");
            if (!py::hasattr(config, "configuration"))
                raise(PyExc_ImportError, "cannot import name 'configuration' from 'config'");
            py::object settings = config.attr("configuration")();
            py::list values;
            for (py::handle value : settings) {
                values.append(value);
                if (py::len(values) > 6) break;
            }
            if (py::len(values) < 6)
                raise(PyExc_ValueError, "not enough values to unpack (expected 6, got " +
                                            std::to_string(py::len(values)) + ")");
            if (py::len(values) > 6) raise(PyExc_ValueError, "too many values to unpack (expected 6)");
            return values[5];
        },
        [&](const Failure& f) -> py::object {
            if (!f.is(PyExc_ImportError)) f.reraise();
            py::object os = import("os");
            return os.attr("path").attr("join")(os.attr("getcwd")(), "textAnalysis", "models");
        });
}

}  // namespace pyhost
