// write_object, and the pickled form of Keras models (make_keras_picklable, unpack).
#include "artifact_io_internal.hpp"
#include "pyhost/quoting.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace artifact_io {

namespace {

// Python's endswith, so the test is case-sensitive: "model.PKL" is not a pickle path.
bool ends_with(py::handle path, const char* ending) {
    return py::cast<bool>(path.attr("endswith")(ending));
}

void remove_temporary(py::handle os, py::handle temporary) {
    // Cleanup failures are swallowed so they never replace the write error being rethrown; lexists
    // also finds a dangling link at the temporary path.
    guard([&]() -> py::object {
              if (py::cast<bool>(os.attr("path").attr("lexists")(temporary))) os.attr("remove")(temporary);
              return py::none();
          },
          [](const Failure&) -> py::object { return py::none(); });
}

// The caller never gave the temporary path: an operating-system error that names it names
// the caller's path instead (same exception, same type).
void name_the_given_path(py::error_already_set& e, py::handle temporary, py::handle given) {
    // Only OSError and its subclasses are edited. The exception object is changed in place, so the
    // caller's rethrow carries the new names.
    if (!e.matches(PyExc_OSError)) return;
    guard([&]() -> py::object {
              py::object error = e.value();
              for (const char* field : {"filename", "filename2"}) {
                  py::object named = error.attr(field);
                  // filename and filename2 are each replaced only when they equal the temporary
                  // path exactly.
                  if (!named.is_none() && named.equal(temporary)) error.attr(field) = given;
              }
              // Errors that carry the path only in their text (HDF5 writes).
              py::str tmp_text = py::str(temporary), given_text = py::str(given);
              py::list args;
              bool changed = false;
              // Text arguments get substring replacement, and other arguments are kept as they
              // are, so the tuple keeps its length and order.
              for (py::handle arg : error.attr("args")) {
                  if (py::isinstance<py::str>(arg) && arg.contains(tmp_text)) {
                      args.append(arg.attr("replace")(tmp_text, given_text));
                      changed = true;
                  } else {
                      args.append(arg);
                  }
              }
              // args is reassigned only when some text changed.
              if (changed) error.attr("args") = py::tuple(args);
              py::object strerror = error.attr("strerror");
              if (py::isinstance<py::str>(strerror) && strerror.contains(tmp_text))
                  error.attr("strerror") = strerror.attr("replace")(tmp_text, given_text);
              return py::none();
          },
          [](const Failure&) -> py::object { return py::none(); });
}

// Writes through a temporary file in the target's folder that replaces the target only once
// complete, so a failed write leaves the stored file as it was. `write` gets the temporary
// path, which keeps the target's ending.
void write_replacing(const Module& mod, py::handle file_path,
                     const std::function<void(py::handle)>& write) {
    py::object os = mod("os");
    py::object os_path = os.attr("path");
    // realpath resolves links, so the file behind a symlink is what gets replaced. The temporary
    // sits beside it on the same filesystem, where os.replace is atomic.
    py::object target = os_path.attr("realpath")(file_path);
    py::object folder = os_path.attr("dirname")(target);
    py::object name = os_path.attr("basename")(target);
    // The random tag keeps concurrent writes to one target from sharing a temporary name, e.g.
    // target model.h5 gives ".model.h5.<tag>.tmp.h5".
    py::object tag = py::module_::import("secrets").attr("token_hex")(8);
    // The .h5 ending is repeated because Keras' save_model picks HDF5 from the file ending.
    py::str ending(ends_with(name, ".h5") ? ".h5" : "");
    py::object temporary =
        os_path.attr("join")(folder, py::str(".{}.{}.tmp{}").format(name, tag, ending));

    try {
        write(temporary);
        // A file being replaced keeps its permissions.
        if (py::cast<bool>(os_path.attr("exists")(target))) {
            // S_IMODE keeps only the permission bits for chmod; a new target keeps the mode its
            // writer created.
            py::object mode = py::module_::import("stat").attr("S_IMODE")(
                os.attr("stat")(target).attr("st_mode"));
            os.attr("chmod")(temporary, mode);
        }
        // The swap happens only after the write and chmod succeed, and os.replace overwrites an
        // existing target in one step.
        os.attr("replace")(temporary, target);
    } catch (py::error_already_set& e) {
        // Python errors get the temporary removed and the path renamed before the same exception
        // propagates; any other exception only gets the cleanup.
        remove_temporary(os, temporary);
        name_the_given_path(e, temporary, file_path);
        throw;
    } catch (...) {
        remove_temporary(os, temporary);
        throw;
    }
}

void pickle_into(const Module& mod, py::handle target_object, py::handle path) {
    py::object os = mod("os");
    // Created as open(path, "wb") would create it (permissions from the process's mask),
    // but never over an existing file.
    int flags = py::cast<int>(os.attr("O_WRONLY")) | py::cast<int>(os.attr("O_CREAT")) |
                py::cast<int>(os.attr("O_EXCL")) | py::cast<int>(os.attr("O_CLOEXEC"));
    // The 0666 mode is reduced by the process mask. fdopen takes over the descriptor, so closing
    // the file closes it.
    py::object fd = os.attr("open")(path, flags, 0666);
    py::object file = os.attr("fdopen")(fd, "wb");
    try {
        mod("pickle").attr("dump")(target_object, file);
        // flush then fsync puts the pickle bytes on disk before the rename puts the file in place
        // of the target.
        file.attr("flush")();
        os.attr("fsync")(file.attr("fileno")());
    } catch (...) {
        // A close failure during cleanup is ignored, so the pickling error is the one raised.
        guard([&]() -> py::object { return file.attr("close")(); },
              [](const Failure&) -> py::object { return py::none(); });
        throw;
    }
    file.attr("close")();
}

// A path whose ending names no format this module writes: the caller learns which ending
// was refused, instead of a call that returns as if the object were stored.
[[noreturn]] void refuse_ending(const Module& mod, py::handle file_path) {
    py::object ending = mod("os").attr("path").attr("splitext")(file_path)[py::int_(1)];
    // An empty ending, as for "model", gets its own wording; otherwise the refused ending is
    // quoted, e.g. .json for "model.json".
    std::string what = py::len(ending) == 0 ? std::string("A path without a file ending")
                                            : "The file ending " + pyhost::quote_repr(ending);
    raise(PyExc_ValueError, what + " cannot be written: write_object writes \".sav\" and \".pkl\" "
                                   "(pickle) and \".h5\" (Keras network), in lower case. Nothing "
                                   "was written to " + pyhost::quote_repr(file_path, pyhost::kQuoteLimit) + ".");
}

}  // namespace

void define_keras_pickling(const Module& mod) {
    mod.def(
        "unpack", {arg("model"), arg("training_config"), arg("weights")},
        [mod](Call& c) -> py::object {
            // The layers are rebuilt first. Compiling is skipped when no training configuration
            // was stored, and the weights are set in both cases.
            py::object restored_model = mod("deserialize")(c["model"]);
            py::object training_config = c["training_config"];
            if (!training_config.is_none()) {
                py::object compile = restored_model.attr("compile");
                py::object args =
                    mod("saving_utils").attr("compile_args_from_training_config")(training_config);
                // A value without keys() cannot be unpacked with **, so the TypeError gets the
                // interpreter's wording, with the owning module prefixed unless it is builtins.
                if (!py::hasattr(args, "keys")) {
                    // The interpreter's own wording for `compile(**args)`.
                    py::object owner = py::getattr(compile, "__module__", py::none());
                    py::str function = py::str(compile.attr("__qualname__"));
                    if (!owner.is_none() && !owner.equal(py::str("builtins")))
                        function = py::str("{}.{}").format(owner, function);
                    raise(PyExc_TypeError,
                          py::cast<std::string>(py::str(
                              "{}() argument after ** must be a mapping, not {}").format(
                              function, py::type::of(args).attr("__name__"))));
                }
                compile(**py::dict(args));
            }
            // Weights come last, restoring the trained values into the rebuilt layers.
            restored_model.attr("set_weights")(c["weights"]);
            return restored_model;
        },
        "Rebuilds a pickled Keras model from its layer configuration, training configuration "
        "and weights.");

    mod.def(
        "make_keras_picklable", {},
        [mod](Call&) -> py::object {
            // Created on each call and set on Model, so instances of Model and of subclasses
            // without their own __reduce__ pickle through it; a later call replaces it.
            py::object reduce = make_function(
                "__reduce__", "make_keras_picklable.<locals>.__reduce__", mod.name(),
                {arg("self")},
                [mod](Call& c) -> py::object {
                    py::object self = c.self();
                    // training_config is None when the metadata holds none, which tells unpack to
                    // skip compiling.
                    py::object model_metadata = mod("saving_utils").attr("model_metadata")(self);
                    py::object training_config =
                        model_metadata.attr("get")("training_config", py::none());
                    py::object model = mod("serialize")(self);
                    py::object weights = self.attr("get_weights")();
                    // The pickle stores a call of this module's unpack with the three values, so
                    // loading it needs this module importable under the same name.
                    return py::make_tuple(mod("unpack"),
                                          py::make_tuple(model, training_config, weights));
                });
            mod("Model").attr("__reduce__") = reduce;
            return py::none();
        },
        "Makes every Keras model pickle as a call of `unpack` on its configuration, training "
        "configuration and weights.");
}

void define_write_object(const Module& mod) {
    py::object write = mod.def(
        "write_object", {arg("target_object"), arg("file_path")},
        [mod](Call& c) -> py::object {
            py::object target_object = c["target_object"];
            py::object file_path = c["file_path"];
            require_text_or_none(file_path, "file_path");
            // The endings are compared case-sensitively. Only paths containing that exact word
            // switch on Model pickling, and it stays on for the rest of the process.
            if (ends_with(file_path, ".sav") || ends_with(file_path, ".pkl")) {
                if (file_path.contains(py::str("artificial_neural_network_regression")))
                    mod("make_keras_picklable")();
                write_replacing(mod, file_path, [&](py::handle path) {
                    pickle_into(mod, target_object, path);
                });
            } else if (ends_with(file_path, ".h5")) {
                write_replacing(mod, file_path, [&](py::handle path) {
                    py::dict kw;
                    kw["filepath"] = path;
                    // Only the object's model attribute is saved, to the temporary path given as
                    // filepath.
                    mod("save_model")(target_object.attr("model"), **kw);
                });
            } else {
                // Refused endings raise before any temporary file is created.
                refuse_ending(mod, file_path);
            }
            return py::none();
        },
        "Stores `target_object` at `file_path`: pickled for \".sav\" and \".pkl\", the Keras "
        "network in its attribute `model` as HDF5 for \".h5\"; any other ending is a ValueError "
        "naming it, and nothing is written.");

    // Annotations as the host sees them: any object, a path text.
    py::object any = mod("Any");
    // The signature is rebuilt so introspection shows file_path as str and target_object as Any;
    // Parameter.replace keeps each parameter's kind and default.
    py::object signature = write.attr("__signature__");
    py::list params;
    for (auto p : signature.attr("parameters").attr("values")()) {
        py::dict kw;
        kw["annotation"] = py::str(p.attr("name")).equal(py::str("file_path"))
                               ? py::object(py::type::of(py::str()))
                               : any;
        params.append(p.attr("replace")(**kw));
    }
    py::dict kw;
    kw["parameters"] = params;
    write.attr("__signature__") = signature.attr("replace")(**kw);
    // Matches the rewritten signature and carries no return annotation.
    py::dict annotations;
    annotations["target_object"] = any;
    annotations["file_path"] = py::type::of(py::str());
    write.attr("__annotations__") = annotations;
}

}  // namespace artifact_io
