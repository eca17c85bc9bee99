// The model registry: one record per deployed model in the collection `models`, the import
// of model bundles (archives dropped into "models") and the removal of models.
//
// Binding table and load-time set-up; the behaviour lives in bundle_slot_registry.cpp,
// bundle_slot_import.cpp and bundle_slot_removal.cpp beside this file.
//
// Run as a command, the import of every bundle in "models" is `tools/import_models.py`:
// an extension module cannot be started with `python -m`.
#include "bundle_slot_internal.hpp"

#include "pyhost/host_maps.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace bundle_slot {

bool is_single_component(const Module& mod, py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    py::str text = py::reinterpret_borrow<py::str>(name);
    if (py::len(text) == 0 || text.equal(py::str(".")) || text.equal(py::str(".."))) return false;
    py::object path = mod("os").attr("path");
    for (py::handle separator : py::make_tuple(py::str("/"), path.attr("sep"), py::str("\0", 1)))
        if (truthy(text.attr("__contains__")(separator))) return false;
    py::object alternative = path.attr("altsep");
    return alternative.is_none() || !truthy(text.attr("__contains__")(alternative));
}

py::object file_in_model_folder(const Module& mod, py::handle model_dir, py::handle name) {
    py::object path = mod("os").attr("path");
    bool inside = !truthy(path.attr("isabs")(name));
    if (inside && PyUnicode_Check(name.ptr()))
        inside = !truthy(py::str(name).attr("split")("/").attr("__contains__")(".."));
    if (!inside) {
        py::object error = builtin("FileNotFoundError")(
            py::int_(2), "No such file inside the model folder", name);
        raise(builtin("FileNotFoundError"), error);
    }
    return path.attr("join")(kModelsFolder, model_dir, name);
}

}  // namespace bundle_slot

namespace {

void import_dependencies(const Module& mod) {
    mod.import("os", "os");
    mod.import("json", "json");
    mod.import("time", "time");
    mod.import("shutil", "shutil");
    mod.import("stat", "stat");
    mod.import("tarfile", "tarfile");
    mod.import("zipfile", "zipfile");
    mod.import("zlib", "zlib");
    mod.import("bz2", "bz2");
    mod.import("lzma", "lzma");
    mod.import("logging", "logging");
    pyhost::doc_store::import_from_vault(mod, {"db"});
}

// The module's logger, and the process's logging at DEBUG unless the host configured it.
void set_up_logging(const Module& mod) {
    py::object logging = mod("logging");
    mod.set("logger", logging.attr("getLogger")("Lumora bundle slot "));
    logging.attr("basicConfig")(**kwargs({{"level", logging.attr("DEBUG")}}));
}

}  // namespace

PYBIND11_MODULE(bundle_slot, m) {
    init(m);
    Module mod(m);
    pyhost::define_missing_key_error(mod);
    import_dependencies(mod);
    set_up_logging(mod);
    mod.set("ALLOWED_EXTENSIONS", py::make_tuple("zip", "gz", "tgz", "xz", "bz2"));
    bundle_slot::define_registry(mod);
    bundle_slot::define_import(mod);
    bundle_slot::define_removal(mod);
}
