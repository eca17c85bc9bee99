// The preview of one training step: the last exploration step and the data preparation cut
// after the requested step, run over a few rows, with the step's summary and new columns.
#include "flow_aids_internal.hpp"

#include "pyhost/task_rows.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace flow_aids {

namespace {

py::dict empty_preview() {
    py::dict preview;
    preview["data"] = py::list();
    preview["columnList"] = py::list();
    preview["method"] = py::dict();
    preview["shape"] = py::dict();
    return preview;
}

py::dict sampling_summary(py::handle method, py::handle percentage) {
    py::dict summary;
    summary["Sampling method"] = sentence_case(method);
    py::list shares;
    for (py::handle item : percentage.attr("items")()) {
        py::dict share;
        share["colName"] = item[py::int_(0)];
        share["value"] = item[py::int_(1)];
        shares.append(share);
    }
    summary["Sampling percentage"] = shares;
    return summary;
}

// The last top-level step whose lower-cased name contains "eda"; None when there is none.
py::object exploration_step(py::handle pipeline) {
    py::object found = py::none();
    for (py::handle pair : pipeline.attr("steps")) {
        py::object name = pair[py::int_(0)].attr("lower")();
        if (name.contains(py::str("eda"))) found = pair[py::int_(1)];
    }
    return found;
}

// The source columns (each once, first seen first) and the generated names of a
// generated-feature step.
py::dict generated_summary(py::handle step, py::handle operation) {
    py::list sources, outputs;
    py::object features = step.attr("feature_dict");
    for (py::handle item : features.attr("items")()) {
        py::object key = item[py::int_(0)];
        py::list names;
        if (py::isinstance<py::tuple>(key)) {
            for (py::handle n : key) names.append(n);
        } else {
            names.append(key);
        }
        for (py::handle n : names)
            if (!sources.contains(n)) sources.append(n);
        outputs.append(item[py::int_(1)]);
    }
    py::dict summary;
    summary["Input feature"] = sources;
    summary["Feature generation method"] = operation;
    summary["Output features"] = outputs;
    return summary;
}

// The column names of `frame` that are not among `previous`, each once, in text order; all
// of them, in frame order, when the step added none.
py::list new_columns(py::handle frame, py::handle previous) {
    py::list fresh;
    py::list columns = py::list(frame.attr("columns"));
    for (py::handle name : columns)
        if (!previous.contains(name) && !fresh.contains(name)) fresh.append(name);
    if (fresh.empty()) return columns;
    fresh.attr("sort")();
    return fresh;
}

}  // namespace

py::object generate_training_pipeline_preview(const Module& mod, Call& c) {
    py::object name = c["transformer_name"];
    require_text_or_none(name, "transformer_name");
    py::dict preview = empty_preview();
    if (equal(name, "sampling")) {
        preview["data"] = sampling_summary(c["sampling_method"], c["sampling_percentage"]);
        return preview;
    }

    py::object dataframe = c["dataframe"], pipeline = c["pipeline"];
    py::object variables = c["independent_variables"], operation = c["auto_operation_name"];
    py::object index_list = c["index_list"];
    const bool time_series = truthy(c["is_time_series"]);
    const bool some_variables = truthy(variables);
    py::tuple input_shape = dataframe.attr("shape");

    py::object rows = time_series ? dataframe : dataframe.attr("head")(5);
    // Only the last exploration step runs, alone; without one the rows are previewed as given.
    py::object exploration = exploration_step(pipeline);
    py::object frame = rows.attr("copy")();
    if (!exploration.is_none()) frame = exploration.attr("transform")(frame);
    if (!index_list.is_none() && truthy(index_list))
        frame = frame.attr("loc")[frame.attr("index").attr("isin")(index_list)];
    if (some_variables) frame = frame[variables];

    py::object by_kind = operation.is_none() ? py::none() : py::object(py::str("task_type"));
    py::object cut = mod("filter_pipeline")(**kwargs({{"pipeline", pipeline.attr("named_steps")[py::str("training_data_prep")]},
                                                      {"param_name", by_kind},
                                                      {"param_value", operation},
                                                      {"step_name_prefix", name}}));
    if (cut.is_none()) return preview;

    // The preparation runs on the columns in the order training fitted it on.
    if (some_variables)
        frame = cut.attr("transform")(preparation_input(frame, variables));
    else if (time_series)
        frame = cut.attr("transform")(in_name_order(frame).attr("copy")());

    py::object cut_pipeline = cut;
    if (!py::isinstance(cut, mod("Pipeline")))
        cut_pipeline = py::list(cut.attr("_transformer_dict").attr("values")())[0];
    py::list steps = py::list(cut_pipeline.attr("steps"));
    py::object step = steps[steps.size() - 1][py::int_(1)];

    py::object logger = mod("logger");
    py::object sorted_variables = builtin("sorted")(variables);
    py::object frame_type = mod("pd").attr("DataFrame");
    if (!py::isinstance(frame, frame_type)) {
        py::object names = mod("get_feature_details")(logger, sorted_variables, cut_pipeline)[py::int_(0)];
        frame = frame_type(frame, **kwargs({{"columns", names}}));
    }
    py::object previous = sorted_variables;
    if (steps.size() > 1) {
        py::object front = mod("Pipeline")(steps[py::slice(0, static_cast<py::ssize_t>(steps.size()) - 1, 1)]);
        previous = mod("get_feature_details")(logger, sorted_variables, front)[py::int_(0)];
    }

    if (starts_with(name, py::str("auto_")) && !operation.is_none())
        preview["method"] = generated_summary(step, operation);
    else
        summarise_step(name, step, frame, c["modelling_info"], preview);

    if (py::len(preview["columnList"]) == 0) {
        py::list shown = new_columns(frame, previous);
        preview["columnList"] = shown;
        preview["data"] = shown_rows(frame, shown);
    }
    py::tuple frame_shape = frame.attr("shape");
    py::dict shape;
    shape["row"] = time_series ? frame_shape[0] : input_shape[0];
    shape["column"] = frame_shape[1];
    preview["shape"] = shape;
    return preview;
}

}  // namespace flow_aids
