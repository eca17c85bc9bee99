// Model removal: the model record, its retraining records with the retraining's job link
// (through the platform's task service), and the model folder.
#include "bundle_slot_internal.hpp"

namespace py = pybind11;
using namespace pyhost;
namespace store = pyhost::doc_store;

namespace bundle_slot {

namespace {

// The `_id` of the last document that matches `filter`, or None.
py::object last_id(py::handle collection, py::handle filter) {
    py::object id = py::none();
    // Each match overwrites the one before, so the _id kept is the last the store yields; no match
    // leaves None.
    for (py::handle document : collection.attr("find")(filter, store::projection({"_id"})))
        id = document["_id"];
    return id;
}

py::object remove_model(const Module& mod, py::handle model_dir) {
    store::require_text_id(model_dir, "model folder name");
    py::object db = mod("db");
    py::object model_id = last_id(db.attr("models"), store::match("modelDir", model_dir));
    if (!model_id.is_none())
        store::require_acknowledged(db.attr("models").attr("delete_one")(store::match("_id", model_id)));

    py::object retrain_id = py::none();
    // The retraining id is looked up before delete_many removes those records; without a model
    // record it stays None.
    if (!model_id.is_none()) retrain_id = last_id(db.attr("retrain"), store::match("modelId", model_id));

    // This is called even when retrain_id is None, that is, when no model or retraining record
    // matched.
    store::task_service(mod, mod("logger")).attr("remove_task")(retrain_id);

    if (!model_id.is_none())
        store::require_acknowledged(db.attr("retrain").attr("delete_many")(store::match("modelId", model_id)));

    // Only a folder directly inside "models" is deleted.
    if (is_single_component(mod, model_dir)) {
        py::object folder = mod("os").attr("path").attr("join")(kModelsFolder, model_dir);
        // A missing folder is not an error. A model_dir that is not a single component skips this
        // step, though its records are already deleted.
        if (truthy(mod("os").attr("path").attr("isdir")(folder))) mod("shutil").attr("rmtree")(folder);
    }
    mod("logger").attr("info")(py::str("Model ") + py::str(model_dir) + py::str(" has been removed."));
    return py::make_tuple("Model has been removed", "success");
}

}  // namespace

void define_removal(const Module& mod) {
    mod.def("remove_model", {arg("model_dir")}, [mod](Call& c) -> py::object {
        return guard([&]() -> py::object { return remove_model(mod, c["model_dir"]); },
                     [&](const Failure& f) -> py::object {
                         // A failure is returned, not raised: its brief text with "failed", after
                         // the full exception is logged; the steps done before it stay done.
                         const std::string text = f.brief();
                         log_exception(mod("logger"), "error at removing model: " + text, f);
                         return py::make_tuple(text, "failed");
                     });
    }, "Removes the model of folder `model_dir`: its record, its retraining records and "
       "their job link, and the folder; (message, \"success\" or \"failed\").");
}

}  // namespace bundle_slot
