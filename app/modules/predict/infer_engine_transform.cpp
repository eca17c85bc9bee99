// Preparing incoming rows with the task pipeline: steps that must not run again are taken
// out, absent input columns are refused or filled, the pre-training steps run, then the
// data-preparation step on the independent variables in ascending order of name.
#include "infer_engine_internal.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace infer_engine {

namespace {

const char* kPrepStep = "training_data_prep";
const char* kMissingFeatures = "The data does not have the required features - ";

bool starts_with(py::handle name, const char* prefix) {
    return py::isinstance<py::str>(name) && truthy(name.attr("startswith")(prefix));
}

py::list step_names(py::handle pipeline) {
    py::list names;
    for (py::handle item : pipeline.attr("steps")) names.append(item[py::int_(0)]);
    return names;
}

bool has_step(py::handle pipeline, const char* name) {
    return pipeline.attr("named_steps").contains(name);
}

// `pipeline` without its step `name`; the helpers work on the pipeline they are given.
py::object remove_step(py::handle helpers, py::handle pipeline, py::handle name) {
    helpers.attr("pipeline") = pipeline;
    return helpers.attr("remove_transformers")(name);
}

// The exploration sub-pipelines lose their row filters, each in its place and under its name.
// A sub-pipeline left without steps is taken out: it has nothing to run, and an empty
// pipeline cannot transform.
py::object drop_row_filters(py::object pipeline, py::handle helpers) {
    py::list names = step_names(pipeline);
    py::list emptied;
    for (size_t i = 0; i < names.size(); ++i) {
        if (!starts_with(names[i], "eda")) continue;
        py::object sub = pipeline.attr("named_steps")[names[i]];
        if (!sub.attr("named_steps").contains("row_gate")) continue;
        py::object kept = remove_step(helpers, sub, py::str("row_gate"));
        pipeline.attr("steps")[py::int_(i)] = py::make_tuple(names[i], kept);
        if (py::len(kept.attr("steps")) == 0) emptied.append(names[i]);
    }
    for (py::handle name : emptied) pipeline = remove_step(helpers, pipeline, name);
    return pipeline;
}

// The absent columns that the data must bring, in the schema's order: the first top-level
// step that is a notebook step or the text step decides.
py::list required_features(py::handle pipeline, const py::list& candidates, py::handle independent) {
    py::list required;
    py::object in_list = builtin("list")(independent);
    for (py::handle name : step_names(pipeline)) {
        if (starts_with(name, "cell_runner")) return candidates;
        if (name.equal(py::str("text_0"))) {
            py::set sources;
            for (py::handle variable : in_list)
                sources.add(py::str(variable).attr("split")("__", 1)[py::int_(0)]);
            for (py::handle c : candidates)
                if (sources.contains(c)) required.append(c);
            return required;
        }
    }
    for (py::handle c : candidates)
        if (in_list.contains(c)) required.append(c);
    return required;
}

// The value every row of an absent column receives, by its type word. Numbers come from
// the task's summary, which must then hold the column.
py::object fill_value(py::handle column, py::handle schema, py::handle summary,
                      py::dict& defaults, bool is_target) {
    py::object rows = schema.attr("loc")[py::make_tuple(schema["colName"].attr("__eq__")(column), "dataType")];
    py::object type_word = rows.attr("item")();
    const char* field = nullptr;
    if (type_word.equal(py::str("Decimal"))) field = "mean";
    if (type_word.equal(py::str("Integer"))) field = "median";
    if (!field) return defaults[type_word];
    py::object columns = summary.attr("columns");
    py::object entry;
    if (columns.contains("colName") && columns.contains(field))
        entry = summary.attr("loc")[py::make_tuple(summary["colName"].attr("__eq__")(column), field)];
    if (!entry || py::len(entry) != 1)
        raise(PyExc_ValueError, std::string("The task's summary (eda_summary) is needed to fill the absent ") +
                                    (is_target ? "target column " : "column ") + pyhost::repr(column) +
                                    " with its " + field + ", but " +
                                    (py::len(summary) == 0 ? std::string("the task has no summary")
                                                           : "the summary has no " + std::string(field) +
                                                                 " for " + pyhost::repr(column)) + ".");
    return entry.attr("item")();
}

py::dict default_values() {
    py::dict d;
    d["Datetime"] = import("datetime").attr("datetime").attr("now")();
    for (const char* word : {"Categorical", "Text"}) d[word] = "Empty";
    d["Boolean"] = 0;
    for (const char* word : {"Unstructured", "URL"}) d[word] = "Empty";
    return d;
}

py::object prepare(const Module& mod, Call& c, py::object pipeline) {
    py::object self = c.self();
    py::object frame = c["dataframe"];
    py::object independent = c["independent_variables"];
    py::object pd = mod("pd");

    py::object helpers = mod("PipelineHelpers")(py::none());
    pipeline = remove_step(helpers, pipeline, py::str("merge_data"));
    pipeline = drop_row_filters(pipeline, helpers);
    helpers.attr("pipeline") = pipeline;
    if (truthy(c["enable_notebook"]))
        pipeline = helpers.attr("update_notebook_paths")(py::arg("notebook_dir") = c["notebook_location"]);
    else
        pipeline = helpers.attr("remove_transformers")("cell_runner");

    helpers.attr("pipeline") = pipeline;
    py::object schema = helpers.attr("get_earliest_schema")();
    py::list schema_columns = schema["colName"].attr("tolist")();
    py::object present = frame.attr("columns");
    py::list missing, candidates;
    for (py::handle name : schema_columns) {
        if (present.contains(name)) continue;
        missing.append(name);
        if (!name.equal(self.attr("target_name"))) candidates.append(name);
    }
    py::list required = required_features(pipeline, candidates, independent);
    if (py::len(required) > 0) {
        py::list texts;
        for (py::handle name : required) texts.append(py::str(name));
        return py::make_tuple(py::str(kMissingFeatures) + py::str(", ").attr("join")(texts), py::none());
    }

    py::object summary = pd.attr("DataFrame")(c["eda_summary"]);
    py::dict defaults = default_values();
    for (py::handle name : missing)
        frame[name] = fill_value(name, schema, summary, defaults, name.equal(self.attr("target_name")));

    // The rows come from the frame; the source step and the data-preparation step are
    // taken out by name.
    if (has_step(pipeline, "query_load")) pipeline = remove_step(helpers, pipeline, py::str("query_load"));
    frame.attr("sort_index")(py::arg("axis") = 1, py::arg("inplace") = true);
    py::object prep_step;
    if (has_step(pipeline, kPrepStep)) {
        prep_step = pipeline.attr("named_steps")[kPrepStep];
        pipeline = remove_step(helpers, pipeline, py::str(kPrepStep));
    }

    py::object prepared = frame.attr("copy")();
    if (truthy(c["pre_training_transformer"])) {
        helpers.attr("pipeline") = pipeline;
        pipeline = helpers.attr("update_nlp_model_paths")();
        py::list inputs;
        py::object columns = frame.attr("columns");
        for (py::handle name : schema_columns)
            if (columns.contains(name)) inputs.append(name);
        prepared = prepared[inputs];
        // Without steps left there is nothing to run (an empty pipeline cannot transform).
        if (py::len(pipeline.attr("steps")) > 0) prepared = pipeline.attr("transform")(prepared);
    }
    py::list sorted_variables = sorted_list(independent);
    prepared = prepared[sorted_variables];
    py::object deleted_idx = frame.attr("index").attr("difference")(prepared.attr("index"));
    if (!prep_step) return py::make_tuple(prepared, deleted_idx);

    py::object output = prep_step.attr("transform")(prepared);
    py::tuple details = py::tuple(mod("get_feature_details")(
        self.attr("logger"), py::arg("original_feature_list") = sorted_variables,
        py::arg("pipeline") = prep_step, py::arg("step_name") = py::none()));
    if (details.size() != 3)
        raise(PyExc_ValueError, "expected 3 values from the feature details, got " + std::to_string(details.size()));
    py::object names = details[0];
    prepared = pd.attr("DataFrame")(output, py::arg("columns") = names);
    return py::make_tuple(prepared, deleted_idx);
}

}  // namespace

py::object transform_data(const Module& mod, Call& c) {
    py::object self = c.self();
    py::object logger = self.attr("logger");
    std::optional<py::object> loaded;
    py::object failed = guard(
        [&]() -> py::object {
            loaded = c["data_transformer"].is_none() ? mod("read_object")(self.attr("task_pipeline_filepath"))
                                                     : c["data_transformer"];
            return py::object();
        },
        [&](const Failure& f) -> py::object {
            const std::string text = f.brief();
            log_exception(logger, "Exception while loading task pipeline - " + text, f);
            return py::make_tuple(py::str(text), py::none());
        });
    if (failed) return failed;
    if (py::isinstance<py::str>(*loaded)) return py::make_tuple(*loaded, py::none());
    return guard([&]() -> py::object { return prepare(mod, c, *loaded); },
                 [&](const Failure& f) -> py::object {
                     const std::string text = f.brief();
                     log_exception(logger, "Exception while transforming the data - " + text, f);
                     return py::make_tuple(py::str(text), py::none());
                 });
}

}  // namespace infer_engine
