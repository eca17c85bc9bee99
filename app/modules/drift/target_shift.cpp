// Concept drift: the task's stored pipeline and model run on the baseline hold-out rows and
// on incoming rows, and one performance metric compared between the two.
#include "target_shift_internal.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace target_shift {

// Returned as text so callers can detect this failure by type, just as they detect a failed
// transformation.
const char* const kPredictionFailed = "The model could not predict the transformed data.";

py::object transform_and_predict(const Module& mod, Call& c) {
    py::object self = c.self();
    // A fresh service on every call: the pipeline and the model are read anew each time.
    py::object service = mod("PerformPrediction")(
        mod("logger"), **kwargs({{"algo_type", self.attr("algo_type")},
                                 {"task_pipeline_filepath", self.attr("pipeline_path")},
                                 {"target_name", self.attr("dep_variable")}}));
    // transform_data answers with a pair: the prepared rows or a message text, and the labels of
    // the rows it dropped.
    py::tuple outcome = service.attr("transform_data")(
        c["X_test"], self.attr("indep_variable"),
        **kwargs({{"pre_training_transformer", c["pre_training_transformer"]},
                  {"eda_summary", self.attr("eda_summary")}}));
    py::object transformed = outcome[0], dropped = outcome[1];
    if (py::isinstance<py::str>(transformed)) return transformed;

    py::object result = service.attr("predict")(
        transformed, **kwargs({{"model_path", self.attr("model_path")},
                               {"class_names", c["class_names"]},
                               {"is_multilabel", self.attr("is_multilabel")}}));
    // The service has logged its failure; callers test for a text, as after a failed
    // transformation.
    if (result.is_none()) return py::str(kPredictionFailed);

    // Each DataFrame in the prediction map takes the prepared rows' index labels, so predictions
    // can be matched to targets by label. Other values are left as they are.
    py::object frame_type = mod("pd").attr("DataFrame");
    py::list labels = transformed.attr("index").attr("tolist")();
    for (py::handle key : result) {
        py::object value = result[key];
        if (py::isinstance(value, frame_type)) value.attr("index") = labels;
    }
    // The dropped labels are returned so callers can remove those rows from their own frames.
    return py::make_tuple(result, dropped);
}

}  // namespace target_shift

namespace {

void define_concept_drift(const Module& mod) {
    ClassBuilder cls(mod, "ConceptDriftV2", {},
                     "The model's performance on the baseline hold-out rows against its "
                     "performance on incoming rows.");
    cls.def("__init__",
            {arg("self"), arg("model_path"), arg("pipeline_path"), arg("algo_type"), arg("dep_variable"),
             arg("indep_variable"), arg("is_multilabel"), arg("eda_summary"),
             arg("execute_pretraining_transformer", py::bool_(false))},
            [](Call& c) -> py::object {
                // Each argument is stored under its own name. transform_and_predict and
                // performance_evaluation read these attributes through self.
                for (const char* name : {"model_path", "pipeline_path", "algo_type", "dep_variable",
                                         "indep_variable", "is_multilabel", "eda_summary",
                                         "execute_pretraining_transformer"})
                    py::setattr(c.self(), name, c[name]);
                return py::none();
            });
    cls.def("transform_and_predict",
            {arg("self"), arg("X_test"), arg("class_names"), arg("pre_training_transformer", py::bool_(true))},
            [mod](Call& c) { return target_shift::transform_and_predict(mod, c); },
            "Prepares the rows with the stored pipeline and predicts them with the stored "
            "model: (prediction map relabelled with the prepared rows' labels, labels of the "
            "rows the pipeline dropped), or a message text.");
    cls.def("performance_evaluation",
            {arg("self"), arg("holdout_df"), arg("holdout_y"), arg("serving_data"), arg("metric"),
             arg("class_names", py::none())},
            [mod](Call& c) { return target_shift::performance_evaluation(mod, c); },
            "One metric on the hold-out rows and on the incoming rows, labelled \"Holdout from "
            "baseline\" and \"Incoming\"; {} when the incoming data lack the target, a side "
            "cannot be predicted or the metric does not apply.");
    cls.build();
}

void bind_imports(const Module& mod) {
    // Binds each library under a short name, which the module's code fetches with mod(...), as
    // with mod("pd") and mod("logger").
    mod.import("np", "numpy");
    mod.import("pd", "pandas");
    mod.import_from("metrics", "sklearn", "metrics");
    mod.import_from("logger", "modules.logger.logger", "logger");
    mod.import_from("PerformPrediction", "modules.predict.infer_engine", "PerformPrediction");
    mod.import_from("DataFrameSchema", "ov_core.tabular_data.transformers.build_schema", "DataFrameSchema");
}

}  // namespace

PYBIND11_MODULE(target_shift, m) {
    // The module is initialised and its imports bound before the class is defined.
    init(m);
    Module mod(m);
    bind_imports(mod);
    define_concept_drift(mod);
}
