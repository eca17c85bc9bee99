// Settings the host application gives through its configuration module.
#pragma once

#include <pybind11/pybind11.h>

namespace pyhost {

namespace py = pybind11;

// The folder of the text-analysis models: the sixth of the six settings that the host's
// `config.configuration()` returns. When there is no configuration to import (no module
// `config`, no `configuration` in it, or an ImportError from the call), "textAnalysis/models"
// under the working directory. Any other number of settings is a ValueError, worded as an
// unpacking assignment words it; other errors of the call pass through.
py::object text_model_folder();

}  // namespace pyhost
