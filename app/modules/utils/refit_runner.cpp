// Retraining of a deployed model: `Retrain` refits the model's task pipeline and model on
// fresh data from a file or from the task's SQL source, scores the hold-out rows, writes
// the model folder, registers the model record and records the run in collection
// `retrain`.
#include "refit_runner_internal.hpp"

#include "pyhost/host_maps.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

// The names the module binds when it loads, in the order it loads them. The directory
// copy is shutil's; db_link, `time` and the task service are loaded where they are used.
void bind_globals(const Module& mod) {
    mod.import("json", "json");
    mod.import("np", "numpy");
    mod.import("shutil", "shutil");
    mod.import_from("precision_score", "sklearn.metrics", "precision_score");
    mod.import_from("recall_score", "sklearn.metrics", "recall_score");
    mod.import_from("accuracy_score", "sklearn.metrics", "accuracy_score");
    mod.import_from("regression_performance_metrics", "modules.predict.score_board",
                    "regression_performance_metrics");
    mod.import_from("classification_performance_metrics", "modules.predict.score_board",
                    "classification_performance_metrics");
    mod.import_from("TrainingUtilities", "modules.training.fit_bench", "TrainingUtilities");
    mod.import_from("write_object", "modules.readwritedata.artifact_io", "write_object");
    mod.import_from("get_model", "app.modules.utils.bundle_slot", "get_model");
    mod.import_from("update_models_collection", "app.modules.utils.bundle_slot",
                    "update_models_collection");
    mod.import_from("AESCipher", "app.modules.utils.db_vault", "AESCipher");

    // Every public name of the application utilities.
    py::object util = import("app.modules.utils.ov_util");
    py::object names = py::getattr(util, "__all__", py::none());
    if (names.is_none()) {
        py::list listed;
        for (auto name : util.attr("__dict__").attr("keys")())
            if (!py::str(name).attr("startswith")("_").cast<bool>()) listed.append(name);
        names = listed;
    }
    for (auto name : names) mod.set(py::str(name).cast<std::string>().c_str(), util.attr(name));
}

void define_retrain(const Module& mod) {
    ClassBuilder cls(mod, "Retrain", {mod("Utils")},
                     "Retrains a deployed model on fresh data, scores it on the hold-out rows, "
                     "registers the new model and records the run.");

    cls.def("__init__", {arg("self"), arg("logger"), arg("lumora_obj"), arg("retraining_obj")},
            [mod](Call& c) -> py::object {
                refit_runner::construct(mod, c);
                return py::none();
            },
            "Reads the deployed model's record, fixes the retraining id and stores the request "
            "as the retrain record.");

    cls.def("retrain_model", {arg("self"), arg("retraining_data"), arg("send_alert", py::bool_(false))},
            [mod](Call& c) -> py::object {
                return refit_runner::retrain_model(mod, c.self(), c["retraining_data"]);
            },
            "Runs the retraining: the tuple (retrain id, model id, model name, metrics, metrics "
            "table as HTML), or a message text when the run fails.");

    cls.def("save_retrain_config", {arg("self"), arg("current_retrain_id"), arg("data")},
            [mod](Call& c) -> py::object {
                return refit_runner::save_retrain_config(mod, c.self(), c["current_retrain_id"],
                                                         c["data"]);
            },
            "Writes `data` into the retrain record and, with a job id, attaches the retraining "
            "to the job's tasks.");

    cls.def("_remove_object", {arg("self"), arg("retrain_id")}, [mod](Call& c) -> py::object {
        return refit_runner::remove_object(mod, c.self(), c["retrain_id"]);
    }, "Clears up the retrain record of a failed run; never what existed before the run.");

    cls.def_static("_get_retrain_config",
                   {arg("retrain_id", py::none()), arg("model_id", py::none())},
                   [mod](Call& c) -> py::object {
                       return refit_runner::get_retrain_config(mod, c["retrain_id"], c["model_id"]);
                   },
                   "The retrain record of a retraining id, or with `model_id` the one that names "
                   "that model; None when there is none.");
    cls.build();
}

}  // namespace

PYBIND11_MODULE(refit_runner, m) {
    init(m);
    Module mod(m);
    define_missing_key_error(mod);
    bind_globals(mod);
    define_retrain(mod);
}
