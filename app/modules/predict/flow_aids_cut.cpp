// Cutting a fitted pipeline after a named step, also series by series.
#include "flow_aids_internal.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace flow_aids {

namespace {

// Whether the step qualifies: a prefix of its name, and, when a parameter is named, the
// parameter's value (or, for a generated-feature step, its generation kind).
bool qualifies(py::handle name, py::handle step, py::handle prefix, py::handle param_name,
               py::handle param_value) {
    if (!starts_with(name, prefix)) return false;
    if (param_name.is_none()) return true;
    py::object params = step.attr("get_params")();
    if (equal(params.attr("get")(param_name), param_value)) return true;
    // The generation kind is an attribute of the step, not one of its parameters.
    if (!truthy(builtin("hasattr")(step, param_name))) return false;
    return equal(param_name, "task_type") && equal(step.attr("task_type"), param_value);
}

// A new pipeline of the first `count` (name, step) pairs of `pipeline`.
py::object front(const Module& mod, py::handle pipeline, py::ssize_t count) {
    py::object steps = pipeline.attr("steps")[py::slice(py::none(), py::int_(count), py::none())];
    return mod("Pipeline")(steps);
}

}  // namespace

py::object filter_pipeline(const Module& mod, Call& c) {
    py::object pipeline = c["pipeline"], prefix = c["step_name_prefix"];
    require_text_or_none(prefix, "step_name_prefix");
    py::object param_name = c["param_name"], param_value = c["param_value"];

    const bool per_series = !py::isinstance(pipeline, mod("Pipeline"));
    py::object copy, searched;
    if (per_series) {
        copy = mod("deepcopy")(pipeline);
        searched = pipeline.attr("transformer_class").attr("steps");
    } else {
        searched = pipeline.attr("steps");
    }

    py::ssize_t cut = -1, position = 0;
    for (py::handle pair : searched) {
        if (qualifies(pair[py::int_(0)], pair[py::int_(1)], prefix, param_name, param_value)) {
            cut = position;
            break;
        }
        ++position;
    }
    if (cut < 0) return py::none();
    if (!per_series) return front(mod, pipeline, cut + 1);

    py::object copies = copy.attr("_transformer_dict");
    for (py::handle key : py::list(copies)) copies[key] = front(mod, copies[key], cut + 1);
    return copy;
}

}  // namespace flow_aids
