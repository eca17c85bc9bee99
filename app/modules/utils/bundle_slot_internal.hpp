// Shared by the files of the model registry module (bundle_slot*.cpp).
#pragma once

#include "pyhost/doc_store.hpp"
#include "pyhost/pyhost.hpp"

#include <cstdint>
#include <vector>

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

// Limits of one unpacking; each is a setting (environment variable) that a host can raise.
inline constexpr const char* kMaxBytesSetting = "ORVALIS_BUNDLE_MAX_BYTES";
inline constexpr const char* kMaxMembersSetting = "ORVALIS_BUNDLE_MAX_MEMBERS";
inline constexpr const char* kMaxRatioSetting = "ORVALIS_BUNDLE_MAX_RATIO";
struct UnpackLimits {
    std::int64_t max_bytes;     // total unpacked size
    std::int64_t max_members;   // members listed
    double max_ratio;           // unpacked size over the archive's own size
};
// The limits from the settings, defaults where unset; a setting that is no positive number
// is a ValueError naming it.
UnpackLimits unpack_limits(const Module& mod);

// The tarfile mode of an archive name ("r:gz", "r:bz2", "r:xz"), "zip", or null when the end
// of the name (in any case) names no archive kind that unpacks.
const char* archive_kind(py::handle archive);

// Unpacks the archive into `folder`, which the caller has just made. `own_names`: the names
// of a folder that, holding every member, stands for the bundle itself. Past a limit: a
// ValueError naming it (what was written stays for the caller to remove).
void unpack(const Module& mod, py::handle archive, py::handle folder,
            const std::vector<py::object>& own_names, const UnpackLimits& limits);

void define_registry(const Module& mod);   // get_model, update_models_collection
void define_import(const Module& mod);     // extract_file, create_model_config
void define_removal(const Module& mod);    // remove_model

}  // namespace bundle_slot
