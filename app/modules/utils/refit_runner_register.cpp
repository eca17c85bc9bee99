// Last stage of a run: the model's id, folder and display name, its files, its model record
// and the completion of the retrain record.
//
// Every file is first written under a temporary name beside its place; only when all of
// them are written and the model record is registered are they renamed into place, the
// replaced files kept aside until the retrain record is complete. A failure at any point
// puts the folder back as it was (overwriting) or removes the new folder and its model
// record (new model), so the deployed model is never left half-written.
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

struct Placed {
    py::object target;
    py::object previous;  // where the replaced file waits, or None when there was none
    bool moved = false;   // whether the new file reached `target`
};

// What the stage has done so far, to undo it when a later step fails.
struct Progress {
    bool overwrite = false;
    bool created_folder = false;
    bool registration_tried = false;
    py::object destination_dir;
    py::object model_id;
    py::dict data;
    std::vector<py::object> temporaries;
    std::vector<Placed> placed;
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
void tidy(py::handle logger, const std::string& message, const std::function<void()>& action) {
    guard(
        [&]() -> py::object {
            action();
            return py::none();
        },
        [&](const Failure& failure) -> py::object {
            log_exception(logger, message, failure);
            return py::none();
        });
}

void undo_step(py::handle logger, const char* what, const std::function<void()>& action) {
    tidy(logger, std::string("Could not undo ") + what + ".", action);
}

void undo(const Module& mod, py::handle self, Progress& p) {
    py::object logger = self.attr("logger");
    py::object os = mod("os");
    for (auto it = p.placed.rbegin(); it != p.placed.rend(); ++it) {
        undo_step(logger, "a replaced model file", [&]() {
            if (!it->previous.is_none()) os.attr("replace")(it->previous, it->target);
            else if (it->moved) os.attr("remove")(it->target);
        });
    }
    for (const auto& temporary : p.temporaries) {
        undo_step(logger, "a temporary model file", [&]() {
            if (os_path(mod).attr("exists")(temporary).cast<bool>()) os.attr("remove")(temporary);
        });
    }
    py::object models = mod("db")[py::str("models")];
    if (p.overwrite) {
        if (!p.registration_tried) return;
        // Give the deployed model's record back the values it held before the run.
        undo_step(logger, "the model record", [&]() {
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
        });
        return;
    }
    if (p.registration_tried) {
        undo_step(logger, "the new model record", [&]() {
            models.attr("delete_many")(by_id(p.model_id));
        });
    }
    if (p.created_folder) {
        undo_step(logger, "the new model folder", [&]() {
            mod("shutil").attr("rmtree")(p.destination_dir, py::arg("ignore_errors") = true);
        });
    }
}

}  // namespace

Registration register_model(const Module& mod, py::handle self, Run& run) {
    Progress p;
    try {
        py::object os = mod("os");
        py::object join = os_path(mod).attr("join");

        // The deployed model's files, in the order they are written.
        std::vector<FileEntry> files = {
            {"model", basename(mod, self.attr("model_filepath"))},
            {"pipeline", basename(mod, self.attr("pipeline"))},
            {"df", py::str("trainingFile.pkl")},
            {"split_dict", py::str("split_dict.pkl")},
        };

        p.overwrite = wants_overwrite(run.retrain_config[py::str("overwriteModel")]);
        if (p.overwrite) {
            p.destination_dir = run.model_folder_path;
            p.model_id = self.attr("model_info")[py::str("_id")];
        } else {
            p.model_id = doc_store::new_object_id();
            py::object dir_name = py::str("{}-{}").format(before_last_hyphen(self.attr("id")), p.model_id);
            p.destination_dir = models_folder(mod, single_component(dir_name, "model folder name"));
            if (os_path(mod).attr("exists")(p.destination_dir).cast<bool>())
                raise(builtin("FileExistsError"), "The model folder already exists: " + str(p.destination_dir));
            p.created_folder = true;
            mod("shutil").attr("copytree")(run.model_folder_path, p.destination_dir);
        }

        py::object cur = self.attr("cur_model_info");
        py::object model_name = display_name(cur[py::str("modelName")]);
        p.data = model_record(mod, self, run, cur, p.destination_dir, files[0].name, model_name);

        // Every file under a temporary name first.
        const bool refitted = equals(run.retrain_config[py::str("retrainType")], py::str("refit"));
        const std::string token = "." + doc_store::new_object_id().cast<std::string>() + ".";
        std::vector<std::pair<py::object, py::object>> written;  // (target, temporary)
        for (const auto& file : files) {
            if (file.key == "pipeline" && !refitted) continue;
            py::object target = join(p.destination_dir, file.name);
            py::object temporary = join(p.destination_dir, py::str(token) + py::str(file.name));
            p.temporaries.push_back(temporary);
            write_file(mod, run.prepped_dict[py::str(file.key)], temporary);
            written.emplace_back(target, temporary);
        }

        p.registration_tried = true;
        py::object answer = mod("update_models_collection")(p.model_id, p.data);
        if (!equals(answer, py::str(kRegistered)))
            raise(builtin("RuntimeError"), "The model could not be registered: " + str(answer));

        for (auto& [target, temporary] : written) {
            py::object previous = py::none();
            if (os_path(mod).attr("exists")(target).cast<bool>()) {
                previous = join(p.destination_dir, py::str(token + "previous.") + py::str(basename(mod, target)));
                os.attr("replace")(target, previous);
            }
            p.placed.push_back({target, previous});
            os.attr("replace")(temporary, target);
            p.placed.back().moved = true;
        }

        py::dict retrain_info;
        retrain_info["modelId"] = p.model_id;
        retrain_info["retrainedAt"] = self.attr("current_datetime");
        save_retrain_config(mod, self, self.attr("current_retrain_id"), retrain_info);

        for (const auto& placed : p.placed) {
            if (placed.previous.is_none()) continue;
            tidy(self.attr("logger"), "Could not remove the replaced file " + str(placed.previous) + ".",
                 [&]() { os.attr("remove")(placed.previous); });
        }
        if (!p.overwrite) {
            self.attr("model_filepath") = join(p.destination_dir, files[0].name);
            self.attr("pipeline") = join(p.destination_dir, files[1].name);
        }
        return {p.model_id, model_name};
    } catch (...) {
        undo(mod, self, p);
        throw;
    }
}

}  // namespace refit_runner
