// Construction of `Retrain` and the outline of a run with its failure path.
#include "refit_runner_internal.hpp"

#include "pyhost/doc_store.hpp"
#include "pyhost/host_maps.hpp"
#include "pyhost/quoting.hpp"

namespace refit_runner {

using namespace pyhost;

void construct(const Module& mod, Call& c) {
    py::object self = c.self();
    py::object logger = c["logger"];
    py::object request = c["retraining_obj"];

    mod("Utils").attr("__init__")(self, logger, c["lumora_obj"]);
    self.attr("logger") = logger;
    self.attr("cur_model_info") = mod("get_model")(self.attr("id"), py::arg("get_details") = true);

    const bool overwrite = wants_overwrite(required(mod, request, "overwriteModel", "The request"));
    // The registry answers a lookup that failed with its error text: that is no answer on
    // whether a record exists, and the run needs the record either way.
    py::object deployed = self.attr("cur_model_info");
    if (py::isinstance<py::str>(deployed))
        raise(PyExc_RuntimeError, "The model record of the model folder " + pyhost::quote_repr(self.attr("id")) +
                                      " could not be looked up, so the model cannot be " +
                                      (overwrite ? "overwritten: " : "retrained: ") + quote_str(deployed) +
                                      ". Nothing was changed.");

    // Overwriting takes over the deployed model's retrain record when it has one.
    py::object record = py::none();
    if (overwrite) {
        if (!py::isinstance<py::dict>(deployed))
            raise(builtin("LookupError"),
                  "No model record to overwrite for the model folder " + pyhost::quote_repr(self.attr("id")));
        py::object model_info = deployed.attr("copy")();
        self.attr("model_info") = model_info;
        record = get_retrain_config(mod, py::none(), model_info[py::str("_id")]);
    }
    const bool took_over = !record.is_none();
    py::object retrain_id = took_over ? py::object(record[py::str("_id")]) : py::object(doc_store::new_object_id());
    self.attr("current_retrain_id") = retrain_id;
    py::setattr(self, kTookOverRecord, py::bool_(took_over));

    save_retrain_config(mod, self, retrain_id, request);
}

py::object retrain_model(const Module& mod, py::handle self, py::object retraining_data) {
    Run run;
    Registration registration;
    py::object ended = guard(
        [&]() -> py::object {
            // What a killed or cut-off run left is settled before the deployed model is read.
            settle_unfinished_runs(mod, self);
            py::object answer = refit(mod, self, retraining_data, run);
            if (!answer.is_none()) return answer;
            score_holdout(mod, self, run);
            registration = register_model(mod, self, run);
            return py::none();
        },
        [&](const Failure& failure) -> py::object {
            py::object logger = self.attr("logger");
            log_exception(logger, "Cannot perform retraining.", failure);
            remove_object(mod, self, self.attr("current_retrain_id"));
            return py::str(failure.brief());
        });
    if (!ended.is_none()) return ended;

    py::object logger = self.attr("logger");
    logger.attr("debug")(py::str("Predictions :{}").format(py::str(run.y_pred)));
    logger.attr("debug")(py::str("Performance Metrics :{}").format(py::str(run.performance_metrics)));
    logger.attr("debug")("*************Retraining Completed*****************");
    return py::make_tuple(self.attr("current_retrain_id"), registration.model_id,
                          registration.model_name, run.performance_metrics, run.html_string);
}

}  // namespace refit_runner
