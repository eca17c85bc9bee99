// The retrain records (collection `retrain`): lookup, write with the job hand-over, and the
// clean-up after a failed run. None of them catches a database error.
#include "refit_runner_internal.hpp"

#include "pyhost/doc_store.hpp"

namespace refit_runner {

using namespace pyhost;

namespace {

py::object collection(const Module& mod, const char* name) { return mod("db")[py::str(name)]; }

// The task id a retraining takes the job's link over from: the newest other record of the
// job, or the retraining's own id when the job has no other record.
py::object old_task_id(const Module& mod, py::handle job_id, py::handle current_retrain_id) {
    py::dict filter;
    filter["jobId"] = job_id;
    py::object cursor = collection(mod, "retrain")
                            .attr("find")(filter)
                            .attr("sort")("_id", -1)
                            .attr("limit")(2);
    for (auto document : cursor) {
        py::object id = document[py::str("_id")];
        if (!equals(id, current_retrain_id)) return id;
    }
    return py::reinterpret_borrow<py::object>(current_retrain_id);
}

}  // namespace

py::object get_retrain_config(const Module& mod, py::object retrain_id, py::object model_id) {
    py::dict filter;
    if (model_id.is_none()) filter["_id"] = text_id(retrain_id, "retrain id");
    else filter["modelId"] = text_id(model_id, "model id");
    return first_document(collection(mod, "retrain").attr("find")(filter));
}

py::object save_retrain_config(const Module& mod, py::handle self, py::object retrain_id,
                               py::object data) {
    py::str id = text_id(retrain_id, "retrain id");
    // A job id of None names no job: nothing to hand over.
    py::str job_key("jobId");
    const bool hand_over = data.contains(job_key) && !data[job_key].is_none();
    if (hand_over) text_id(data[job_key], "job id");

    doc_store::upsert_set(collection(mod, "retrain"), id, data);

    if (hand_over) {
        py::str job_id = py::reinterpret_borrow<py::str>(data[job_key]);
        py::object old_id = old_task_id(mod, job_id, id);
        py::dict link;
        link["taskId"] = id;
        link["taskType"] = "retrain";
        py::object task = import("app.modules.utils.task").attr("Task")(self.attr("logger"));
        task.attr("update_task")(job_id, old_id, link);
    }
    return py::str("Data has been updated");
}

py::object remove_object(const Module& mod, py::handle self, py::object retrain_id) {
    py::str id = text_id(retrain_id, "retrain id");
    py::object record = first_document(collection(mod, "retrain").attr("find")(by_id(id)));
    if (!record.is_none() && record.contains("modelId")) {
        py::object model_id = record[py::str("modelId")];
        py::object deployed = self.attr("cur_model_info");
        bool is_deployed = py::isinstance<py::dict>(deployed) && deployed.contains("_id") &&
                           equals(deployed[py::str("_id")], model_id);
        if (!is_deployed && py::isinstance<py::str>(model_id))
            collection(mod, "models").attr("delete_many")(by_id(model_id));
    }
    if (!truthy(py::getattr(self, kTookOverRecord, py::bool_(false))))
        collection(mod, "retrain").attr("delete_many")(by_id(id));
    return py::str("Object removed");
}

}  // namespace refit_runner
