// Bundle import: every archive in the import folder is unpacked into a new model folder
// named after it and the folder registered as a model record; only then is the archive
// deleted. An archive that cannot be imported stays where it is, its new folder is removed,
// and once every entry is handled the call fails naming each such archive and why; a file
// that is no archive stays too and is named with them.
//
// A registration write that answers an error may still have landed: the record read back
// decides (landed: registered; not: the folder goes). When it cannot be read back either,
// the folder and the archive stay with a note that the next import settles (kNotesFolder).
//
// How members are written, and the limits of unpacking: bundle_slot_unpack.cpp.
#include "bundle_slot_internal.hpp"
#include "pyhost/quoting.hpp"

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
        raise(PyExc_ValueError, "The folder name " + pyhost::quote_repr(filename) + " cannot be registered: " +
                                    kNamingRule + ".");
    return fragments[1];
}

struct Registration {
    py::object name;                 // the new model name
    py::object model_id;             // the id it is registered under
    py::dict record;                 // the record written
    bool written = false;            // whether this call wrote the record
    std::optional<Failure> missing;  // a missing file: nothing was read further or written
    std::string unsettled;           // the write answered an error and the record could not be
                                     // read back: whether it landed is not known
};

// Whether the model record `model_id` holds every key of `record` with its value: the write
// of `record` landed. Raises what the read raises.
bool landed(const Module& mod, py::handle model_id, py::handle record) {
    py::object stored = mod("db").attr("models").attr("find_one")(store::match("_id", model_id));
    if (stored.is_none()) return false;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(record))
        if (!stored.contains(key) || !py::reinterpret_borrow<py::object>(value).equal(stored[key])) return false;
    return true;
}

// Writes the record. A write whose answer is an error may still have landed (the connection
// lost after the server applied it): the record read back decides. A record that did not land
// is a RuntimeError; when it cannot be read back either, `unsettled` says why.
void write_record(const Module& mod, py::handle filename, Registration& result) {
    py::object answer = mod("update_models_collection")(result.model_id, result.record);
    if (answer.equal(py::str("Updated models info"))) {
        result.written = true;
        return;
    }
    std::string read_error;
    bool found = false;
    guard([&]() -> py::object {
              found = landed(mod, result.model_id, result.record);
              return py::none();
          },
          [&](const Failure& f) -> py::object {
              read_error = f.brief();
              log_exception(mod("logger"), "The model record " + pyhost::quote_repr(result.model_id) +
                                               " could not be read back: " + read_error, f);
              return py::none();
          });
    if (!read_error.empty()) {
        result.unsettled = "The registration of the model folder " + pyhost::quote_repr(filename) + " answered " +
                           pyhost::quote_repr(answer, pyhost::kQuoteLimit) + ", and the model record could not be read back (" +
                           read_error + "): whether it was registered is not known";
        return;
    }
    if (!found)
        raise(PyExc_RuntimeError, "The model folder " + pyhost::quote_repr(filename) +
                                      " was not registered: " + pyhost::str(answer));
    mod("logger").attr("warning")(py::str("The registration of the model folder ") + py::str(pyhost::quote_repr(filename)) +
                                  py::str(" answered an error, but the model record was written: ") +
                                  py::str(answer));
    result.written = true;
}

// Registers the model folder `filename` under "models" (see create_model_config). A missing
// file is handed back, not raised; every other failure is raised. `unpacked`: the folder was
// just unpacked by the import, so a record that names it named a folder that was missing;
// when that record has this model's id (it was registered from the same bundle), it is
// written anew.
Registration register_folder(const Module& mod, py::handle filename, py::object model_id,
                             py::handle parent_model_id, bool unpacked = false) {
    store::require_text_id(filename, "model folder name");
    py::object model_name = model_name_of(filename);
    if (!is_single_component(mod, filename))
        raise(PyExc_ValueError, "A model folder is named by one folder name inside \"models\", not " +
                                    pyhost::quote_repr(filename) + ".");
    Registration result;
    result.name = model_name + py::str("-") + py::str(builtin("int")(mod("time").attr("time")()));

    py::object path = mod("os").attr("path");
    py::object config, metadata;
    try {
        config = read_json(path.attr("join")(kModelsFolder, filename, "config.json"));
        py::object metadata_name = required(mod, config, "metaDataFilePath",
                                            "The config.json of the model folder " + pyhost::quote_repr(filename));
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
                            "No model id was given, and the model folder " + pyhost::quote_repr(filename) +
                                " (config.json and its metadata file)");
        record.attr("pop")("modelId");
    }
    store::require_text_id(model_id, "model id");
    result.model_id = model_id;
    result.record = record;

    // Registered once: a folder that a record names already is left as it is.
    py::object found = mod("get_model")(filename, py::bool_(true));
    if (PyUnicode_Check(found.ptr()))
        raise(PyExc_RuntimeError, "The model folder " + pyhost::quote_repr(filename) +
                                      " could not be looked up: " + pyhost::str(found));
    bool same_model = unpacked && !found.is_none() && found.attr("get")("_id").equal(model_id);
    if (found.is_none() || same_model) {
        if (same_model)
            mod("logger").attr("warning")(py::str("The model record ") + py::str(pyhost::quote_repr(model_id)) +
                                          py::str(" named the missing folder ") + py::str(pyhost::quote_repr(filename)) +
                                          py::str("; it is registered again from its bundle."));
        write_record(mod, filename, result);
        if (!result.unsettled.empty()) return result;
    }
    mod("logger").attr("info")(py::str("Updated models info: ") + py::str(filename));
    return result;
}

py::object create_model_config(const Module& mod, Call& c) {
    Registration done = register_folder(mod, c["filename"], c["object_id"], c["parent_model_id"]);
    if (done.missing) return store::failure_text(mod("logger"), "file does not exist: ", *done.missing);
    if (!done.unsettled.empty()) raise(PyExc_RuntimeError, done.unsettled + ".");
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

// Registrations whose answer was lost and could not be read back are noted in this folder
// of the import folder, one note per model folder ("<folder>.json": the archive, the model
// id and the record written). The folder and the archive stay until the next import reads
// the record and settles them: the record landed, the archive is deleted; it did not, the
// folder is removed and the archive imported again.
const char* const kNotesFolder = ".importing";

void leave_note(const Module& mod, py::handle folder, py::handle entry, py::handle folder_name,
                const Registration& done) {
    py::object os = mod("os");
    py::object notes = os.attr("path").attr("join")(folder, kNotesFolder);
    os.attr("makedirs")(notes, **kwargs({{"exist_ok", py::bool_(true)}}));
    py::object note = os.attr("path").attr("join")(notes, py::str(folder_name) + py::str(".json"));
    py::object draft = note + py::str(".part");
    py::dict content;
    content["archive"] = entry;
    content["modelDir"] = folder_name;
    content["modelId"] = done.model_id;
    content["record"] = done.record;
    closing(builtin("open")(draft, "w", **kwargs({{"encoding", py::str("utf-8")}})), [&](py::object file) {
        mod("json").attr("dump")(content, file);
        file.attr("flush")();
        os.attr("fsync")(file.attr("fileno")());
        return py::none();
    });
    os.attr("replace")(draft, note);
}

void remove_archive(const Module& mod, py::handle folder, py::handle entry) {
    mod("os").attr("remove")(mod("os").attr("path").attr("join")(folder, entry));
    mod("logger").attr("warning")(py::str(" Removing zip file from ") + py::str(folder) + py::str(" dir ") +
                                  py::str(entry));
}

using Failed = std::vector<std::pair<py::object, std::string>>;

// Settles one note (see kNotesFolder) and removes it. When the record cannot be read, the
// note stays and its archive goes into `failed` and `held`: this import leaves it alone.
void settle_note(const Module& mod, py::handle folder, py::handle note, Failed& failed, py::set& held) {
    py::object os = mod("os");
    py::object path = os.attr("path");
    py::object logger = mod("logger");
    py::object content = read_json(note);
    py::object entry = py::none(), folder_name = py::none(), model_id = py::none(), record = py::none();
    if (PyDict_Check(content.ptr())) {
        entry = content.attr("get")("archive");
        folder_name = content.attr("get")("modelDir");
        model_id = content.attr("get")("modelId");
        record = content.attr("get")("record");
    }
    if (!is_single_component(mod, entry) || !is_single_component(mod, folder_name) ||
        !PyUnicode_Check(model_id.ptr()) || !PyDict_Check(record.ptr()))
        raise(PyExc_ValueError, "The import note " + pyhost::quote_repr(note) +
                                    " does not name an archive, its model folder, the model id and the record.");

    bool registered = false;
    bool read = guard([&]() -> py::object {
                          registered = landed(mod, model_id, record);
                          return py::bool_(true);
                      },
                      [&](const Failure& f) -> py::object {
                          std::string why = "its earlier registration is not settled yet: the model record could "
                                            "not be read (" + f.brief() + "); the folder " + pyhost::quote_repr(folder_name) +
                                            " and the archive stay for the next import";
                          log_exception(logger, "The archive " + pyhost::quote_repr(entry) + " was not imported: " + why, f);
                          failed.emplace_back(entry, why);
                          held.add(entry);
                          return py::bool_(false);
                      }).cast<bool>();
    if (!read) return;

    py::object target = path.attr("join")(folder, folder_name);
    bool archive_there = truthy(path.attr("isfile")(path.attr("join")(folder, entry)));
    if (registered) {
        logger.attr("info")(py::str("Updated models info: ") + py::str(folder_name));
        if (archive_there) remove_archive(mod, folder, entry);
    } else if (archive_there) {
        if (truthy(path.attr("isdir")(target)) && !truthy(path.attr("islink")(target)))
            mod("shutil").attr("rmtree")(target);
        logger.attr("warning")(py::str("The model folder ") + py::str(pyhost::quote_repr(folder_name)) +
                               py::str(" was not registered; its archive is imported again."));
    } else {
        logger.attr("warning")(py::str("The model folder ") + py::str(pyhost::quote_repr(folder_name)) +
                               py::str(" was not registered and its archive is gone; the folder is left in "
                                       "place, unregistered."));
    }
    os.attr("remove")(note);
}

// Settles the registrations noted by earlier imports, before any archive is looked at. A
// note that cannot be settled stays, logged, for the next import.
void settle_notes(const Module& mod, py::handle folder, Failed& failed, py::set& held) {
    py::object os = mod("os");
    py::object path = os.attr("path");
    py::object notes = path.attr("join")(folder, kNotesFolder);
    if (!truthy(path.attr("isdir")(notes)) || truthy(path.attr("islink")(notes))) return;
    py::list names = builtin("sorted")(os.attr("listdir")(notes));
    for (py::handle name : names) {
        py::object note = path.attr("join")(notes, name);
        guard(
            [&]() -> py::object {
                if (truthy(py::str(name).attr("endswith")(".json.part"))) os.attr("remove")(note);   // never finished
                else settle_note(mod, folder, note, failed, held);
                return py::none();
            },
            [&](const Failure& f) -> py::object {
                log_exception(mod("logger"), "The import note " + pyhost::quote_repr(note) + " was not settled: " + f.brief(), f);
                return py::none();
            });
    }
    if (py::len(os.attr("listdir")(notes)) == 0) os.attr("rmdir")(notes);
}

// Imports one archive; raises what went wrong. `keep` tells the caller to leave the new
// folder in place whatever fails after: it is registered, or its registration is unsettled.
void import_archive(const Module& mod, py::handle folder, py::handle entry, py::handle folder_name,
                    const UnpackLimits& limits, bool& made, bool& keep) {
    py::object os = mod("os");
    py::object path = os.attr("path");
    // ".zip" or "...zip" would name the import folder itself or its parent.
    if (!is_single_component(mod, folder_name))
        raise(PyExc_ValueError, "The archive " + pyhost::quote_repr(entry) +
                                    " names no model folder; it is not unpacked.");
    model_name_of(folder_name);
    if (!archive_kind(entry))
        raise(mod("shutil").attr("ReadError"), "The file " + pyhost::quote_repr(entry) +
                                                   " is no archive kind that unpacks (.zip, .tar.gz, "
                                                   ".tgz, .tar.bz2, .tar.xz).");
    py::object target = path.attr("join")(folder, folder_name);
    if (truthy(path.attr("lexists")(target)))
        raise(PyExc_ValueError, "The model folder " + pyhost::quote_repr(folder_name) + " already exists in " +
                                    pyhost::quote_repr(folder, pyhost::kQuoteLimit) + "; the archive is not unpacked over it.");
    os.attr("mkdir")(target);
    made = true;
    unpack(mod, path.attr("join")(folder, entry), target, own_folder_names(entry, folder_name), limits);

    Registration done = register_folder(mod, folder_name, py::none(), py::none(), true);
    if (done.missing) done.missing->reraise();
    if (!done.unsettled.empty()) {
        keep = true;
        std::string outcome = "; the folder and the archive stay, and the next import settles them by the model record.";
        guard([&]() -> py::object {
                  leave_note(mod, folder, entry, folder_name, done);
                  return py::none();
              },
              [&](const Failure& f) -> py::object {
                  outcome = "; the folder and the archive stay, but the note for the next import could not be "
                            "written (" + f.brief() + "): compare the model record with the folder by hand.";
                  return py::none();
              });
        raise(PyExc_RuntimeError, done.unsettled + outcome);
    }
    if (!done.written)
        raise(PyExc_ValueError, "A model record names the folder " + pyhost::quote_repr(folder_name) +
                                    " already; the archive is not imported over it.");
    keep = true;
    remove_archive(mod, folder, entry);
}

py::object extract_file(const Module& mod, py::handle folder) {
    UnpackLimits limits = unpack_limits(mod);
    py::object os = mod("os");
    py::object path = os.attr("path");
    py::object logger = mod("logger");
    Failed failed;
    py::set held;
    settle_notes(mod, folder, failed, held);
    py::list entries = builtin("sorted")(os.attr("listdir")(folder));
    for (py::handle entry : entries) {
        py::object archive = path.attr("join")(folder, entry);
        if (truthy(path.attr("isdir")(archive)) || held.contains(entry)) continue;
        py::tuple split = py::str(entry).attr("rpartition")(".");
        py::object extension = split[2].attr("lower")();
        if (py::len(split[1]) == 0 || !mod("ALLOWED_EXTENSIONS").contains(extension)) {
            // Not an archive: left where it is, and named at the end with the others.
            py::str text = py::str("Unknown file format " + pyhost::quote_str(entry, pyhost::kValueLimit));
            logger.attr("warning")(text);
            failed.emplace_back(py::reinterpret_borrow<py::object>(entry),
                                pyhost::str(text) + ": an archive's name ends in .zip, .gz, .tgz, .xz or .bz2");
            continue;
        }
        logger.attr("info")(py::str("Zip file to be extracted: ") + py::str(entry));
        py::object folder_name = split[0];
        bool made = false, keep = false;
        guard(
            [&]() -> py::object {
                import_archive(mod, folder, entry, folder_name, limits, made, keep);
                return py::none();
            },
            [&](const Failure& f) -> py::object {
                const std::string why = f.brief();
                log_exception(logger, "The archive " + pyhost::quote_repr(entry) + " was not imported: " + why, f);
                if (made && !keep)
                    mod("shutil").attr("rmtree")(path.attr("join")(folder, folder_name),
                                                 **kwargs({{"ignore_errors", py::bool_(true)}}));
                failed.emplace_back(py::reinterpret_borrow<py::object>(entry), why);
                return py::none();
            });
    }
    if (!failed.empty()) {
        std::string text = "Not every file in " + pyhost::quote_repr(folder, pyhost::kQuoteLimit) +
                           " was imported; each one named here stays in place:";
        for (const auto& [entry, why] : failed) text += "\n- " + pyhost::quote_repr(entry) + ": " + why;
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
       "RuntimeError names each failed archive, and each file that is no archive, and why.");

    mod.def("create_model_config",
            {arg("filename"), arg("object_id", py::none()), arg("parent_model_id", py::none())},
            [mod](Call& c) -> py::object { return create_model_config(mod, c); },
            "Registers the model folder `filename` under \"models\" from its config.json and "
            "metadata file and returns the new model name; the error text when a file is "
            "missing. Other failures are raised.");
}

}  // namespace bundle_slot
