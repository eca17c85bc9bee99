// Pipeline inspection: the features a fitted task pipeline produces, cutting a pipeline
// after a named step, previews of single training and exploration steps, wrapping a step
// for multi-series data and slicing one series out of a multi-indexed frame.
//
// Binding table and load-time imports; the behaviour lives in the flow_aids_*.cpp files
// beside this one.
#include "flow_aids_internal.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace flow_aids {

bool starts_with(py::handle name, py::handle prefix) { return truthy(name.attr("startswith")(prefix)); }

// The comparison's own result object is kept, so a pandas or numpy operand gives an element-wise
// result whose truth test raises for more than one element, just as an `if` would.
bool equal(py::handle a, py::handle b) {
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!result) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(result));
}

bool equal(py::handle a, const char* text) { return equal(a, py::str(text)); }

py::object sentence_case(py::handle word) { return word.attr("replace")("_", " ").attr("capitalize")(); }

py::object records(py::handle frame) { return frame.attr("to_dict")(py::str("records")); }

py::object shown_rows(py::handle frame, py::handle columns) {
    // Cast to object first so that the empty-text filler can stand in any column, numeric or date,
    // cell by cell.
    py::object rows = frame.attr("head")(5)[columns].attr("astype")(py::str("object"));
    return records(rows.attr("where")(rows.attr("notna")(), py::str("")));
}

}  // namespace flow_aids

namespace {

// What the module imports when it loads. Its `logger` is the host's standard logging
// module itself, so what it hands on as a logger writes to the root logger.
void import_dependencies(const Module& mod) {
    mod.import("logger", "logging");
    mod.import("np", "numpy");
    mod.import("pd", "pandas");
    // Each name is imported when the module loads, so a missing package fails the import of this
    // module rather than a later call; the functions fetch these names through mod.
    mod.import_from("deepcopy", "copy", "deepcopy");
    mod.import_from("Pipeline", "sklearn.pipeline", "Pipeline");
    // get_feature_details builds one of these for each step named column_pick that it meets.
    mod.import_from("FeatureSelector", "modules.fselection.column_pick", "FeatureSelector");
    mod.import_from("GroupWiseTransformer", "orvalis", "GroupWiseTransformer");
    mod.import_from("get_decomposition_results", "orvalis", "get_decomposition_results");
    mod.import_from("get_named_transformer_recursively", "ov_core.flow_aids",
                    "get_named_transformer_recursively");
}

}  // namespace

PYBIND11_MODULE(flow_aids, m) {
    init(m);
    Module mod(m);
    import_dependencies(mod);
    // The label tables become module attributes here, before any call, because the resampling
    // preview reads them through mod.
    flow_aids::define_label_tables(mod);

    // Every binding captures mod by value and passes it, with the call's arguments, to the
    // function in its own file.
    mod.def("get_feature_details",
            {arg("logger"), arg("original_feature_list"), arg("pipeline"), arg("step_name", py::none())},
            [mod](Call& c) { return flow_aids::get_feature_details(mod, c); },
            "The columns that leave a fitted data-preparation pipeline, without running it: a\n"
            "triple (feature names, selection scores or None, resampled time index or None).\n"
            "With `step_name`, the names that enter that step, as a list, once it is reached.");

    // The cut position is found once, in the template's steps when the pipeline is group-wise, and
    // the same position is applied to every series' pipeline.
    mod.def("filter_pipeline",
            {arg("pipeline"), arg("step_name_prefix"), arg("param_name"), arg("param_value")},
            [mod](Call& c) { return flow_aids::filter_pipeline(mod, c); },
            "A new pipeline of the steps up to and including the first whose name begins with\n"
            "`step_name_prefix` (and whose parameter `param_name` equals `param_value`); a\n"
            "group-wise step is copied and each series' pipeline cut there. None when no step\n"
            "qualifies.");

    mod.def("generate_training_pipeline_preview",
            {arg("dataframe"), arg("pipeline"), arg("independent_variables"), arg("modelling_info"),
             arg("transformer_name"), arg("is_time_series", py::bool_(false)), arg("sampling_method", py::none()),
             arg("sampling_percentage", py::dict()), arg("auto_operation_name", py::none()),
             arg("index_list", py::none())},
            [mod](Call& c) { return flow_aids::generate_training_pipeline_preview(mod, c); },
            "What one step of `training_data_prep` does to a few rows: the rows as they leave\n"
            "it, the columns it adds, a summary of its settings and the size of the result\n"
            "(keys data, columnList, method, shape). \"sampling\" restates the sampling settings.");

    mod.def("generate_eda_pipeline_preview",
            {arg("pipeline"), arg("transformer_name"), arg("eda_summary"), arg("text_swap_cfg", py::none()),
             arg("is_time_series", py::bool_(false))},
            [mod](Call& c) { return flow_aids::generate_eda_pipeline_preview(mod, c); },
            "The settings of one exploration step (\"eda_outlier\", \"string_replacement\",\n"
            "\"eda_imputation\" or \"resampling\") as the user interface shows them.");

    // Both arguments default to None; with no ids or an empty list, the step comes back unchanged,
    // which is None when it too is omitted.
    mod.def("groupwise_validation", {arg("timeseries_ids", py::none()), arg("transformer_class", py::none())},
            [mod](Call& c) { return flow_aids::groupwise_validation(mod, c); },
            "A new group-wise form of `transformer_class` when there are series ids, else the\n"
            "step itself.");

    // Only an integer ignore_level moves a level out; a level given by name leaves the frame as it
    // is and returns the plain lookup.
    mod.def("get_sliced_multi_index_df",
            {arg("data_frame"), arg("index_grp"), arg("ignore_level", py::none())},
            [mod](Call& c) { return flow_aids::get_sliced_multi_index_df(mod, c); },
            "The rows of `index_grp`; with `ignore_level`, that index level is moved out first\n"
            "and made the index of the selection (one series indexed by time).");
}
