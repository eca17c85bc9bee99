// Last stage of a run: the model's id, folder and display name, its files, its model record
// and the completion of the retrain record.
//
// The new folder is prepared whole beside the models and put in place in one step (see
// refit_runner_folders.cpp); the model record is written only then, so it never names files
// that are not there. The files follow the record: a failed run puts the record back first
// and then the folder. When the record cannot be put back (the database is lost) and the
// registry had taken the new record, the new model stays complete in place and the run
// answers its failure; the next run settles what is left from the note the run keeps.
// A registry write that answers an error may still have landed, so the record is read back
// before the run decides: written, the model is registered; not written, it is not; when the
// read fails too, the new model stays in place unless its record can be put back, and the
// note is left for the next run.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "refit_runner_internal.hpp"

#include "pyhost/doc_store.hpp"

namespace refit_runner {

using namespace pyhost;

namespace {

struct FileEntry {
    std::string key;   // entry of the prepared-data record
    py::object name;   // file name inside the model folder
};

// What the stage has done so far, to undo it when a later step fails.
struct Progress {
    bool overwrite = false;
    bool in_place = false;            // the new folder stands where the model is read
    bool registration_tried = false;
    bool registered = false;          // the model record may name the new folder
    py::object model_id;
    py::dict data;
    FolderPaths paths;
    FolderNote note;
};

py::object os_path(const Module& mod) { return mod("os").attr("path"); }

py::object basename(const Module& mod, py::handle path) {
    return os_path(mod).attr("basename")(path);
}

// The part of `text` before its last "-" (all of it without one).
py::object before_last_hyphen(py::handle text) {
    return py::str(text).attr("rsplit")("-", 1)[py::int_(0)];
}

// The display name: the stored name without its time, without its first hyphen-separated
// part when it has one, and the time of this run.
py::object display_name(py::handle stored_name) {
    py::object name = before_last_hyphen(stored_name);
    py::list parts = name.attr("split")("-", 1);
    py::object base = py::len(parts) == 2 ? py::object(parts[1]) : name;
    py::object seconds = builtin("int")(import("time").attr("time")());
    return py::str("{}-{}").format(base, seconds);
}

py::dict model_record(const Module& mod, py::handle self, const Run& run, py::handle cur,
                      py::handle destination_dir, py::handle model_file_name, py::handle model_name) {
    py::object json = mod("json");
    auto stored = [&](const char* key) { return py::object(cur[py::str(key)]); };
    py::list indep;
    for (auto feature : self.attr("independent_features")) {
        py::dict entry;
        entry["colName"] = feature;
        indep.append(entry);
    }
    py::dict data;
    data["modelFilePath"] = model_file_name;
    data["createdAt"] = self.attr("current_datetime");
    data["fileSource"] = run.retrain_config[py::str("source")];
    data["trainingMetrics"] = json.attr("loads")(json.attr("dumps")(run.performance_metrics));
    data["algoType"] = self.attr("algo_type");
    data["algorithm"] = self.attr("algorithm");
    data["classNames"] = self.attr("class_names");
    data["degree"] = stored("degree");
    data["depVariable"] = self.attr("dependent_feature");
    data["edaSummary"] = self.attr("eda_summary");
    data["exogVariable"] = py::none();
    data["foreGround"] = stored("foreGround");
    data["formData"] = stored("formData");
    data["indepVariable"] = indep;
    data["indexPath"] = "split_dict.pkl";
    data["isMultilabel"] = self.attr("is_multilabel");
    data["modelDir"] = basename(mod, destination_dir);
    data["modelName"] = model_name;
    data["metaDataFilePath"] = stored("metaDataFilePath");
    data["method"] = stored("method");
    data["noOfFeatures"] = stored("noOfFeatures");
    data["originalTrainingFile"] = stored("originalTrainingFile");
    data["parentModelId"] = stored("_id");
    data["predictiveModelingInfo"] = stored("predictiveModelingInfo");
    data["problemType"] = "predictive_modeling";
    data["projectType"] = "predictive_modeling";
    data["resamplingMethod"] = py::none();
    data["trainingId"] = stored("trainingId");
    data["trainPipeFilePath"] = stored("trainPipeFilePath");
    data["projectId"] = stored("projectId");
    data["retrainingOptions"] = run.retrain_config;
    data["scalarValue"] = self.attr("scalar_value");
    data["logTransformationColumns"] = self.attr("skew_damping_columns");
    return data;
}

// Writes one object: a Keras model (".h5") with the object store's HDF5 writer, anything
// else as a pickle with the default protocol. The writer saves the network a scikit-learn
// wrapper holds as `model`; a network read back on its own is handed over in such a holder.
void write_file(const Module& mod, py::handle value, py::handle path) {
    if (py::str(path).attr("endswith")(".h5").cast<bool>()) {
        py::object holder = py::reinterpret_borrow<py::object>(value);
        if (!py::hasattr(value, "model"))
            holder = import("types").attr("SimpleNamespace")(py::arg("model") = value);
        mod("write_object")(holder, path);
        if (!os_path(mod).attr("exists")(path).cast<bool>())
            raise(builtin("RuntimeError"), "The model could not be written as " + pyhost::str(path));
        return;
    }
    py::object file = builtin("open")(path, "wb");
    try {
        mod("pickle").attr("dump")(value, file);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

// Runs one tidying action; its own failure is logged and does not hide the run's error.
// Whether it succeeded.
bool tidy(py::handle logger, const std::string& message, const std::function<void()>& action) {
    return truthy(guard(
        [&]() -> py::object {
            action();
            return py::bool_(true);
        },
        [&](const Failure& failure) -> py::object {
            log_exception(logger, message, failure);
            return py::bool_(false);
        }));
}

bool undo_step(py::handle logger, const std::string& what, const std::function<void()>& action) {
    return tidy(logger, "Could not undo " + what + ".", action);
}

// Puts the model record back (the deployed model's values, or no record for a new model).
void restore_record(const Module& mod, py::handle self, Progress& p) {
    py::object models = mod("db")[py::str("models")];
    if (!p.overwrite) {
        models.attr("delete_many")(by_id(p.model_id));
        return;
    }
    py::dict cur = self.attr("cur_model_info");
    py::dict set, unset;
    for (auto item : p.data) {
        py::object key = py::reinterpret_borrow<py::object>(item.first);
        if (cur.contains(key)) set[key] = cur[key];
        else unset[key] = "";
    }
    py::dict update;
    if (py::len(set)) update["$set"] = set;
    if (py::len(unset)) update["$unset"] = unset;
    models.attr("update_one")(by_id(p.model_id), update);
}

void undo(const Module& mod, py::handle self, Progress& p) {
    if (!p.note.active()) return;  // nothing was written yet
    py::object logger = self.attr("logger");
    const std::string& folder = p.paths.folder;
    if (!p.in_place) {
        if (undo_step(logger, "the prepared model folder " + folder, [&]() { remove_tree(mod, p.paths.other); }))
            p.note.finish();
        else
            p.note.release();
        return;
    }
    const bool record_back = !p.registration_tried ||
                             undo_step(logger, "the model record of " + folder, [&]() { restore_record(mod, self, p); });
    if (!record_back && p.registered) {
        logger.attr("warning")("The model record could not be put back: the new model stays in " + folder +
                               ", where its record may name it; the next retraining settles what is left.");
        p.note.release();
        return;
    }
    bool settled = undo_step(logger, "the model folder " + folder, [&]() {
        if (p.overwrite) exchange_folders(p.paths);
        else move_aside(p.paths);
    });
    // Without the record put back, the new version waits beside the folder until the next
    // run has seen which one the record names.
    if (settled && record_back)
        settled = undo_step(logger, "the new version of " + folder, [&]() { remove_tree(mod, p.paths.other); });
    if (settled && record_back) p.note.finish();
    else p.note.release();
}

enum class Written { yes, no, unknown };

// Reads the model record back after a registry write that answered an error: whether it is
// the record this run wrote; `read_error` is the read's own failure when it fails too.
Written registration_written(const Module& mod, py::handle self, const Progress& p, py::handle model_name,
                             std::string& read_error) {
    py::object found = guard(
        [&]() -> py::object {
            py::object record = mod("db")[py::str("models")].attr("find_one")(by_id(p.model_id));
            return py::bool_(record_of_run(record, model_name, self.attr("current_datetime")));
        },
        [&](const Failure& failure) -> py::object {
            read_error = failure.brief();
            return py::none();
        });
    if (found.is_none()) return Written::unknown;
    return truthy(found) ? Written::yes : Written::no;
}

}  // namespace

Registration register_model(const Module& mod, py::handle self, Run& run) {
    Progress p;
    py::object model_name;
    try {
        py::object join = os_path(mod).attr("join");

        // The deployed model's files, in the order they are written.
        std::vector<FileEntry> files = {
            {"model", basename(mod, self.attr("model_filepath"))},
            {"pipeline", basename(mod, self.attr("pipeline"))},
            {"df", py::str("trainingFile.pkl")},
            {"split_dict", py::str("split_dict.pkl")},
        };

        p.overwrite = wants_overwrite(run.retrain_config[py::str("overwriteModel")]);
        py::object dir_name;
        if (p.overwrite) {
            p.model_id = self.attr("model_info")[py::str("_id")];
            dir_name = single_component(self.attr("id"), "model folder name");
        } else {
            p.model_id = doc_store::new_object_id();
            dir_name = single_component(py::str("{}-{}").format(before_last_hyphen(self.attr("id")), p.model_id),
                                        "model folder name");
        }
        p.paths = folder_paths(mod, py::str(dir_name).cast<std::string>());
        py::str destination_dir(p.paths.target);
        if (!p.overwrite && os_path(mod).attr("lexists")(destination_dir).cast<bool>())
            raise(builtin("FileExistsError"), "The model folder already exists: " + p.paths.target);

        py::object cur = self.attr("cur_model_info");
        model_name = display_name(cur[py::str("modelName")]);
        p.data = model_record(mod, self, run, cur, destination_dir, files[0].name, model_name);

        // The run's note: enough for a later run to tell the old folder from the new one and
        // to see whether the model record names this run.
        py::dict note;
        note["overwrite"] = py::bool_(p.overwrite);
        note["modelId"] = p.model_id;
        note["retrainId"] = self.attr("current_retrain_id");
        note["modelName"] = model_name;
        note["createdAt"] = py::str(self.attr("current_datetime"));
        if (p.overwrite) note["oldFolder"] = folder_identity(p.paths.target);
        p.note.begin(mod, p.paths, note);

        // The new version, whole, beside the models: a copy of the deployed folder with the
        // new files written over the copied ones.
        remove_tree(mod, p.paths.other);
        mod("shutil").attr("copytree")(run.model_folder_path, p.paths.other);
        const bool refitted = equals(run.retrain_config[py::str("retrainType")], py::str("refit"));
        for (const auto& file : files) {
            if (file.key == "pipeline" && !refitted) continue;
            py::object path = join(py::str(p.paths.other), file.name);
            if (os_path(mod).attr("lexists")(path).cast<bool>()) mod("os").attr("remove")(path);
            write_file(mod, run.prepped_dict[py::str(file.key)], path);
        }

        if (p.overwrite) exchange_folders(p.paths);
        else move_into_place(p.paths);
        p.in_place = true;

        p.registration_tried = true;
        py::object answer = mod("update_models_collection")(p.model_id, p.data);
        if (!equals(answer, py::str(kRegistered))) {
            std::string read_error;
            switch (registration_written(mod, self, p, model_name, read_error)) {
                case Written::yes:
                    self.attr("logger").attr("warning")("The model registry answered \"" + str(answer) +
                                                        "\", but the model record of " + p.paths.folder +
                                                        " was written: the model is registered.");
                    break;
                case Written::no:
                    raise(builtin("RuntimeError"), "The model could not be registered: " + str(answer));
                case Written::unknown:
                    p.registered = true;
                    raise(builtin("RuntimeError"),
                          "The model could not be registered: " + str(answer) +
                              "; whether its record was written is not known: reading it back failed too (" +
                              read_error + ").");
            }
        }
        p.registered = true;

        py::dict retrain_info;
        retrain_info["modelId"] = p.model_id;
        retrain_info["retrainedAt"] = self.attr("current_datetime");
        save_retrain_config(mod, self, self.attr("current_retrain_id"), retrain_info);
    } catch (...) {
        undo(mod, self, p);
        throw;
    }

    // Done: the replaced version goes (when it cannot, the next run removes it).
    if (tidy(self.attr("logger"), "Could not remove the replaced version of " + p.paths.folder + ".",
             [&]() { remove_tree(mod, p.paths.other); }))
        p.note.finish();
    else
        p.note.release();
    if (!p.overwrite) {
        py::object join = os_path(mod).attr("join");
        self.attr("model_filepath") = join(py::str(p.paths.target), basename(mod, self.attr("model_filepath")));
        self.attr("pipeline") = join(py::str(p.paths.target), basename(mod, self.attr("pipeline")));
    }
    return {p.model_id, model_name};
}

}  // namespace refit_runner
