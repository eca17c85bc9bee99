/*
 * Finds the text-model folder from the host's configuration and falls back to a folder under the
 * working directory when no configuration can be imported.
 */
#include "pyhost/host_settings.hpp"

#include "pyhost/arguments.hpp"
#include "pyhost/pyhost.hpp"

#include <string>

namespace pyhost {

py::object text_model_folder() {
    return guard(
        [&]() -> py::object {
            py::object config = import("config");
            // A missing attribute is raised as an ImportError, so it takes the same fallback as a
            // missing module.
            if (!py::hasattr(config, "configuration"))
                raise(PyExc_ImportError, "cannot import name 'configuration' from 'config'");
            return unpack(config.attr("configuration")(), 6)[5];
        },
        [&](const Failure& f) -> py::object {
            // Any error but an ImportError is re-raised with its own traceback.
            if (!f.is(PyExc_ImportError)) f.reraise();
            py::object os = import("os");
            return os.attr("path").attr("join")(os.attr("getcwd")(), "textAnalysis", "models");
        });
}

}  // namespace pyhost
