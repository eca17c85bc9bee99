// Bundle import: every archive in the import folder is unpacked into a new model folder
// named after it and the folder registered as a model record; only then is the archive
// deleted. An archive that cannot be imported stays where it is, its new folder is removed,
// and once every entry is handled the call fails naming each such archive and why.
//
// How members are written, and the limits of unpacking: bundle_slot_unpack.cpp.
#include "bundle_slot_internal.hpp"

#include "pyhost/host_maps.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pyhost;
namespace store = pyhost::doc_store;

namespace bundle_slot {

namespace {

const char* const kNamingRule =
    "a model folder is named prefix, \"-\", model name, \"-\", suffix (at least two \"-\"; the "
    "model name lies between the first and the last \"-\")";

py::object read_json(py::handle path) {
    return closing(builtin("open")(path, **kwargs({{"encoding", py::str("utf-8")}})),
                   [](py::object file) { return py::module_::import("json").attr("load")(file); });
}

// The model name of a folder name "prefix-name-suffix": between the first and the last "-".
py::object model_name_of(py::handle filename) {
    py::str text = py::str(filename);
    py::object before_last = text.attr("rsplit")("-", 1)[py::int_(0)];
    py::list fragments = before_last.attr("split")("-", 1);
    if (py::len(fragments) < 2)
        raise(PyExc_ValueError, "The folder name " + pyhost::repr(filename) + " cannot be registered: " +
                                    kNamingRule + ".");
    return fragments[1];
}

struct Registration {
    py::object name;                 // the new model name
    bool written = false;            // whether this call wrote the record
    std::optional<Failure> missing;  // a missing file: nothing was read further or written
};

// Registers the model folder `filename` under "models" (see create_model_config). A missing
// file is handed back, not raised; every other failure is raised.
Registration register_folder(const Module& mod, py::handle filename, py::object model_id,
                             py::handle parent_model_id) {
    store::require_text_id(filename, "model folder name");
    py::object model_name = model_name_of(filename);
    if (!is_single_component(mod, filename))
        raise(PyExc_ValueError, "A model folder is named by one folder name inside \"models\", not " +
                                    pyhost::repr(filename) + ".");
    Registration result;
    result.name = model_name + py::str("-") + py::str(builtin("int")(mod("time").attr("time")()));

    py::object path = mod("os").attr("path");
    py::object config, metadata;
    try {
        config = read_json(path.attr("join")(kModelsFolder, filename, "config.json"));
        py::object metadata_name = required(mod, config, "metaDataFilePath",
                                            "The config.json of the model folder " + pyhost::repr(filename));
        metadata = read_json(file_in_model_folder(mod, filename, metadata_name));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError) && !e.matches(PyExc_NotADirectoryError)) throw;
        result.missing = Failure{e.type(), e.value(), e.trace() ? e.trace() : py::none()};
        return result;
    }

    py::dict record = builtin("dict")(config);
    record.attr("update")(metadata);
    record["parentModelId"] = parent_model_id;
    record["modelName"] = result.name;
    record["modelDir"] = filename;
    if (model_id.is_none()) {
        model_id = required(mod, record, "modelId",
                            "No model id was given, and the model folder " + pyhost::repr(filename) +
                                " (config.json and its metadata file)");
        record.attr("pop")("modelId");
    }
    store::require_text_id(model_id, "model id");

    // Registered once: a folder that a record names already is left as it is.
    py::object found = mod("get_model")(filename, py::bool_(true));
    if (PyUnicode_Check(found.ptr()))
        raise(PyExc_RuntimeError, "The model folder " + pyhost::repr(filename) +
                                      " could not be looked up: " + pyhost::str(found));
    if (found.is_none()) {
        py::object written = mod("update_models_collection")(model_id, record);
        if (!written.equal(py::str("Updated models info")))
            raise(PyExc_RuntimeError, "The model folder " + pyhost::repr(filename) +
                                          " was not registered: " + pyhost::str(written));
        result.written = true;
    }
    mod("logger").attr("info")(py::str("Updated models info: ") + py::str(filename));
    return result;
}

py::object create_model_config(const Module& mod, Call& c) {
    Registration done = register_folder(mod, c["filename"], c["object_id"], c["parent_model_id"]);
    if (done.missing) return store::failure_text(mod("logger"), "file does not exist: ", *done.missing);
    return done.name;
}

// The names under which a folder inside the archive stands for the bundle itself: the model
// folder's name, and the archive's name without its whole archive ending ("a-b-c" of
// "a-b-c.tar.gz").
std::vector<py::object> own_folder_names(py::handle entry, py::handle folder_name) {
    std::vector<py::object> names{py::reinterpret_borrow<py::object>(folder_name)};
    py::str text = py::str(entry);
    py::object lower = text.attr("lower")();
    for (const char* ending : {".tar.gz", ".tar.bz2", ".tar.xz", ".tgz", ".zip"}) {
        if (!truthy(lower.attr("endswith")(ending))) continue;
        names.push_back(text[py::slice(0, static_cast<py::ssize_t>(py::len(text) - std::string(ending).size()), 1)]);
        break;
    }
    return names;
}

// Imports one archive; raises what went wrong. `registered` tells the caller whether the
// folder was registered (it then stays, whatever fails after).
void import_archive(const Module& mod, py::handle folder, py::handle entry, py::handle folder_name,
                    const UnpackLimits& limits, bool& made, bool& registered) {
    py::object os = mod("os");
    py::object path = os.attr("path");
    // ".zip" or "...zip" would name the import folder itself or its parent.
    if (!is_single_component(mod, folder_name))
        raise(PyExc_ValueError, "The archive " + pyhost::repr(entry) +
                                    " names no model folder; it is not unpacked.");
    model_name_of(folder_name);
    if (!archive_kind(entry))
        raise(mod("shutil").attr("ReadError"), "The file " + pyhost::repr(entry) +
                                                   " is no archive kind that unpacks (.zip, .tar.gz, "
                                                   ".tgz, .tar.bz2, .tar.xz).");
    py::object target = path.attr("join")(folder, folder_name);
    if (truthy(path.attr("lexists")(target)))
        raise(PyExc_ValueError, "The model folder " + pyhost::repr(folder_name) + " already exists in " +
                                    pyhost::repr(folder) + "; the archive is not unpacked over it.");
    os.attr("mkdir")(target);
    made = true;
    unpack(mod, path.attr("join")(folder, entry), target, own_folder_names(entry, folder_name), limits);

    Registration done = register_folder(mod, folder_name, py::none(), py::none());
    if (done.missing) done.missing->reraise();
    if (!done.written)
        raise(PyExc_ValueError, "A model record names the folder " + pyhost::repr(folder_name) +
                                    " already; the archive is not imported over it.");
    registered = true;
    os.attr("remove")(path.attr("join")(folder, entry));
    mod("logger").attr("warning")(py::str(" Removing zip file from ") + py::str(folder) + py::str(" dir ") +
                                  py::str(entry));
}

py::object extract_file(const Module& mod, py::handle folder) {
    UnpackLimits limits = unpack_limits(mod);
    py::object os = mod("os");
    py::object path = os.attr("path");
    py::object logger = mod("logger");
    std::vector<std::pair<py::object, std::string>> failed;
    py::object entries = os.attr("listdir")(folder);
    for (py::handle entry : entries) {
        py::object archive = path.attr("join")(folder, entry);
        if (truthy(path.attr("isdir")(archive))) continue;
        py::tuple split = py::str(entry).attr("rpartition")(".");
        py::object extension = split[2].attr("lower")();
        if (py::len(split[1]) == 0 || !mod("ALLOWED_EXTENSIONS").contains(extension)) {
            py::str text = py::str("Unknown file format ") + py::str(entry);
            logger.attr("warning")(text);
            raise(PyExc_ValueError, text);
        }
        logger.attr("info")(py::str("Zip file to be extracted: ") + py::str(entry));
        py::object folder_name = split[0];
        bool made = false, registered = false;
        guard(
            [&]() -> py::object {
                import_archive(mod, folder, entry, folder_name, limits, made, registered);
                return py::none();
            },
            [&](const Failure& f) -> py::object {
                log_exception(logger, "The archive " + pyhost::repr(entry) + " was not imported: " + f.text(), f);
                if (made && !registered)
                    mod("shutil").attr("rmtree")(path.attr("join")(folder, folder_name),
                                                 **kwargs({{"ignore_errors", py::bool_(true)}}));
                failed.emplace_back(py::reinterpret_borrow<py::object>(entry), f.text());
                return py::none();
            });
    }
    if (!failed.empty()) {
        std::string text = "Not every archive in " + pyhost::repr(folder) +
                           " was imported; each one named here stays in place:";
        for (const auto& [entry, why] : failed) text += "\n- " + pyhost::repr(entry) + ": " + why;
        raise(PyExc_RuntimeError, text);
    }
    return py::str("Model has been extracted");
}

}  // namespace

void define_import(const Module& mod) {
    mod.def("extract_file", {arg("path")}, [mod](Call& c) -> py::object {
        return extract_file(mod, c["path"]);
    }, "Unpacks every archive of the folder `path` into a new model folder of its own, "
       "registers the folder and then deletes the archive; \"Model has been extracted\". An "
       "archive that fails stays, its folder is removed, and once every entry is handled a "
       "RuntimeError names each failed archive and why.");

    mod.def("create_model_config",
            {arg("filename"), arg("object_id", py::none()), arg("parent_model_id", py::none())},
            [mod](Call& c) -> py::object { return create_model_config(mod, c); },
            "Registers the model folder `filename` under \"models\" from its config.json and "
            "metadata file and returns the new model name; the error text when a file is "
            "missing. Other failures are raised.");
}

}  // namespace bundle_slot
