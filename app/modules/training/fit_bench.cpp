// Training: refits a task's pipeline and model on fresh data. `TrainingUtilities` keeps the
// settings of one run; `split_dataset` cuts features and target into train and test parts.
#include "fit_bench_internal.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

// The names the module binds when it loads. The neighbouring modules are imported by their
// `modules.` names; prediction is imported only so that it loads before this module.
void bind_globals(const Module& mod) {
    mod.import("os", "os");
    mod.import("copy", "copy");
    mod.import("np", "numpy");
    mod.import("pd", "pandas");
    mod.import_from("Pipeline", "sklearn.pipeline", "Pipeline");
    mod.import_from("PerformPrediction", "modules.predict.infer_engine", "PerformPrediction");
    mod.import_from("get_feature_details", "modules.predict.flow_aids", "get_feature_details");
    mod.import_from("read_object", "modules.readwritedata.artifact_io", "read_object");
    mod.import_from("SqlTransformer", "orvalis", "SqlTransformer");
    mod.import_from("PipelineHelpers", "ov_core.flow_aids", "PipelineHelpers");
}

// Each method forwards its Call to the fit_bench function of the same name. The lambdas capture
// the module by value so that those functions can reach the names bind_globals bound.
void define_training_utilities(const Module& mod) {
    ClassBuilder cls(mod, "TrainingUtilities", {},
                     "The settings of one training or refit run of a task; its methods are the "
                     "steps of a refit.");
    // Defaults that are containers are one object each, shared by every call that omits them.
    py::dict sampling_percentage, sql_connection_config_a, sql_connection_config_b;
    // The best_params default is an empty list, which params_by_name turns into an empty map of
    // chosen parameters.
    py::list best_params;

    // These attributes are the run settings that prepare_data_and_fit reads. test_size is a
    // percentage, as is the dev split's fixed 20, and split_dataset divides each by 100 (25 gives
    // 0.25). Only n_splits equal to 3 carves a dev set out of the training rows.
    cls.def("__init__",
            {arg("self"), arg("logger"), arg("dependent_var"), arg("independent_feature_list"),
             arg("test_size"), arg("algo_type"), arg("inverse_log_value"),
             arg("is_multi_label", py::bool_(false)), arg("n_splits", py::int_(3)),
             arg("sampling_method", py::str("none")), arg("sampling_percentage", sampling_percentage),
             arg("fit_size", py::float_(1.0)), arg("partial_fit", py::bool_(true))},
            [](Call& c) -> py::object {
                py::object self = c.self();
                // Each name in this list becomes an attribute holding the caller's value or the
                // default above; a name added to the signature but not to this list is never
                // stored.
                for (const char* name :
                     {"logger", "dependent_var", "independent_feature_list", "test_size", "algo_type",
                      "inverse_log_value", "is_multi_label", "n_splits", "sampling_method",
                      "sampling_percentage", "fit_size", "partial_fit"})
                    py::setattr(self, name, c[name]);
                return py::none();
            });
    // With to_fit false, the stored training_data_prep step only transforms. Otherwise the fitted
    // step replaces the last entry of the pipeline's step list.
    cls.def("prepare_data_and_fit",
            {arg("self"), arg("df"), arg("pipeline"), arg("model"), arg("algorithm"),
             arg("to_fit", py::bool_(true)), arg("best_params", best_params)},
            [mod](Call& c) { return fit_bench::prepare_data_and_fit(mod, c); },
            "Splits the rows, samples, fits and applies \"training_data_prep\", fits the model "
            "and returns the prepared training data.");
    // This default and the one of refit_or_transform are two distinct dicts, so a change made
    // through one method's default never shows in the other's.
    cls.def("update_pipeline_data_source",
            {arg("self"), arg("pipeline"), arg("source"), arg("query", py::none()),
             arg("to_fit", py::bool_(true)), arg("sql_connection_config", sql_connection_config_a)},
            [mod](Call& c) { return fit_bench::update_pipeline_data_source(mod, c); },
            "Removes, re-queries, re-points or inserts the pipeline's SQL source step for the "
            "data source of the run; returns the pipeline, changed in place.");
    cls.def("feature_sanity_check",
            {arg("self"), arg("feature_list_l"), arg("feature_list_r", py::none()),
             arg("compare_type", py::str("l")),
             arg("message_prefix", py::str("Uploaded file/data does not contain "))},
            [](Call& c) { return fit_bench::feature_sanity_check(c); },
            "The empty text, or the prefix followed by the column names one list lacks.");
    cls.def("refit_or_transform",
            {arg("self"), arg("pipeline"), arg("model"), arg("source"), arg("to_fit"),
             arg("project_folder_path"), arg("retraining_file_path"), arg("original_data_path"),
             arg("best_params_from_ui"), arg("algorithm"), arg("query", py::none()),
             arg("sql_connection_config", sql_connection_config_b), arg("df", py::none())},
            [mod](Call& c) { return fit_bench::refit_or_transform(mod, c); },
            "The whole refit: data source, fresh data, column checks, pre-training steps, then "
            "the preparation and the model; the prepared training data or a message text.");
    cls.build();
}

}  // namespace

PYBIND11_MODULE(fit_bench, m) {
    init(m);
    Module mod(m);
    bind_globals(mod);
    define_training_utilities(mod);
    // prepare_data_and_fit looks this function up through the module on every call, so it only has
    // to be registered by the time a run starts. X data that is not a pandas frame goes to cuml's
    // split without stratification, and any failure reruns the sklearn split without stratify.
    mod.def("split_dataset", {arg("X_data"), arg("Y_data"), arg("size"), arg("algo_type")},
            [mod](Call& c) { return fit_bench::split_dataset(mod, c); },
            "Training features, test features, training target, test target: a repeatable "
            "split (random state 0), stratified for classification, retried plainly when it fails.");
}
