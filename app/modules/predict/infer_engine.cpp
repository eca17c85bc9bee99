// The prediction service: prepares incoming rows with a task's stored pipeline, predicts
// with its model, measures feature impact and assembles per-tab data.
//
// Binding table and load-time work; the behaviour lives in the infer_engine_*.cpp files
// beside this one.
#include "infer_engine_internal.hpp"
#include "pyhost/host_settings.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace infer_engine {

bool ends_with(py::handle value, const char* suffix) {
    // The Python result goes through truthy, so anything endswith returns decides the answer.
    return truthy(value.attr("endswith")(suffix));
}

py::list sorted_list(py::handle values) { return builtin("sorted")(values); }

}  // namespace infer_engine

namespace {

// What the module imports when it loads; a failed import keeps it from loading.
void import_dependencies(const Module& mod) {
    // Each name becomes a module global. The operations read these globals at call time through
    // mod("np"), mod("pd"), mod("K") and the others.
    mod.import("os", "os");
    mod.import("path", "os.path");
    mod.import("np", "numpy");
    mod.import("pd", "pandas");
    mod.import("K", "keras.backend");
    // get_feature_details is imported from a Python module, even though this module's flow_aids
    // code is compiled in C++.
    mod.import_from("get_feature_details", "modules.predict.flow_aids", "get_feature_details");
    mod.import_from("read_object", "modules.readwritedata.artifact_io", "read_object");
    mod.import_from("PipelineHelpers", "ov_core.flow_aids", "PipelineHelpers");
}

// Registers PerformPrediction. Each operation is a lambda that captures the module by value, so
// every call reaches the globals imported at load.
void define_perform_prediction(const Module& mod) {
    using namespace infer_engine;
    ClassBuilder cls(mod, "PerformPrediction", {},
                     "Prediction for one task: the host's logger, the algorithm type, the path of "
                     "the stored task pipeline and the target column.");
    cls.def("__init__",
            {arg("self"), arg("logger"), arg("algo_type"), arg("task_pipeline_filepath"), arg("target_name")},
            [](Call& c) -> py::object {
                // Stored as plain attributes: predict reads logger, algo_type and target_name from
                // self.
                for (const char* name : {"logger", "algo_type", "task_pipeline_filepath", "target_name"})
                    py::setattr(c.self(), name, c[name]);
                return py::none();
            });
    cls.def("transform_data",
            {arg("self"), arg("dataframe"), arg("independent_variables"), arg("notebook_location", py::none()),
             arg("enable_notebook", py::bool_(false)), arg("data_transformer", py::none()),
             arg("pre_training_transformer", py::bool_(true)), arg("eda_summary", py::none())},
            [mod](Call& c) { return transform_data(mod, c); },
            "Prepares incoming rows for the model: (prepared frame, labels of the rows the "
            "pre-training steps dropped), or (message, None).");
    // Defaults such as model=None and is_multilabel=False apply when the caller leaves them out.
    // With no model given, predict loads one from model_path.
    cls.def("predict",
            {arg("self"), arg("dataFrame"), arg("model_path"), arg("model", py::none()),
             arg("class_names", py::none()), arg("is_multilabel", py::bool_(false))},
            [mod](Call& c) { return predict(mod, c); },
            "Predictions and class probabilities of the prepared rows, or None when the model "
            "cannot be read or fails.");
    // A static method; run calls it through self.type_cast_data around each GPU prediction.
    cls.def_static("type_cast_data", {arg("data"), arg("_for", py::str("prediction")), arg("name", py::none())},
                   [mod](Call& c) { return type_cast_data(mod, c); },
                   "Moves a frame into GPU form before predicting, and GPU outputs back into host "
                   "form afterwards.");
    cls.def_static("get_feature_impact",
                   {arg("estimator"), arg("x_data"), arg("y_data"), arg("scoring", py::str("accuracy")),
                    arg("iterations", py::int_(5))},
                   [mod](Call& c) { return get_feature_impact(mod, c); },
                   "Permutation importance per source feature, in percent (colName, impact).");
    cls.def("feature_impact_distribution",
            {arg("self"), arg("data_filepath"), arg("split_indexes"), arg("transformed_data_path"),
             arg("model_filepath"), arg("feature"), arg("feature_type"), arg("independent_variables"),
             arg("bins", py::int_(20)), arg("target_class", py::none())},
            [mod](Call& c) { return feature_impact_distribution(mod, c); },
            "The whole percentage of rows predicted as `target_class` per bin or category of "
            "`feature`, over the development rows (the training rows without them).");
    cls.def("get_tab_wise_utilities",
            {arg("self"), arg("transformed_data"), arg("index_dict"), arg("tab_name"), arg("model_path"),
             arg("class_names", py::none()), arg("is_multi_label", py::bool_(false))},
            [mod](Call& c) { return get_tab_wise_utilities(mod, c); },
            "The prepared rows of one tab, their targets and their predictions.");
    cls.def_static("handle_date_format",
                   {arg("data_frame"), arg("eda_summary"), arg("independent_variables", py::none()),
                    arg("source", py::str("keyboard"))},
                   [mod](Call& c) { return handle_date_format(mod, c); },
                   "Re-formats the frame's date columns by their recorded date format, in place.");
    cls.build();
}

}  // namespace

// The order matters: init comes first, then the imports (a failure here stops the load), then
// nlp_path, then the class.
PYBIND11_MODULE(infer_engine, m) {
    init(m);
    Module mod(m);
    import_dependencies(mod);
    // nlp_path is set once, when the module loads, from text_model_folder().
    mod.set("nlp_path", text_model_folder());
    define_perform_prediction(mod);
}
