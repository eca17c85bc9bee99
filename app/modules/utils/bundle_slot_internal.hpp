// Shared by the files of the model registry module (bundle_slot*.cpp).
#pragma once

#include "pyhost/doc_store.hpp"
#include "pyhost/pyhost.hpp"

namespace bundle_slot {

namespace py = pybind11;
using pyhost::Module;

// The folder that holds one folder per model, relative to the working directory.
inline constexpr const char* kModelsFolder = "models";

// body(resource), then resource.close(), also when body fails (the `with` statement of a
// file or archive).
template <class Body>
py::object closing(py::object resource, Body body) {
    py::object result;
    try {
        result = body(resource);
    } catch (...) {
        resource.attr("close")();
        throw;
    }
    resource.attr("close")();
    return result;
}

// os.path.join("models", model_dir, name) for a file of a model folder. A name that would
// lead outside the folder (absolute, or holding a ".." part) is refused like a missing file
// (FileNotFoundError).
py::object file_in_model_folder(const Module& mod, py::handle model_dir, py::handle name);

// Whether `name` is one path component: a non-empty text that is not "." or ".." and holds
// no path separator or NUL.
bool is_single_component(const Module& mod, py::handle name);

void define_registry(const Module& mod);   // get_model, update_models_collection
void define_import(const Module& mod);     // extract_file, create_model_config
void define_removal(const Module& mod);    // remove_model

}  // namespace bundle_slot
