// The names of the columns that leave a fitted data-preparation pipeline, read from what its
// steps recorded, with the selection scores and the resampled time index.
#include "flow_aids_internal.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace flow_aids {

namespace {

// The columns a generated-feature step passed on and produced, less the dropped ones, in
// the order of that step's output schema.
py::list after_drop(py::handle drop_step, const py::list& generators) {
    py::dict deep;
    deep["deep"] = true;
    py::object params = drop_step.attr("get_params")(**deep);
    py::object dropped = params[py::str("kw_args")][py::str("columns")];
    if (generators.empty()) raise(PyExc_IndexError, "list index out of range");
    py::object schema = generators[generators.size() - 1].attr("output_schema");
    py::list kept;
    for (py::handle name : schema.attr("colName"))
        if (!dropped.contains(name)) kept.append(name);
    return kept;
}

}  // namespace

py::object get_feature_details(const Module& mod, Call& c) {
    py::object logger = c["logger"], pipeline = c["pipeline"], step_name = c["step_name"];
    // A copy: the caller's list is never changed nor handed back.
    py::object names = builtin("list")(c["original_feature_list"]);
    py::list generators;
    py::object scores = py::none(), time_index = py::none();

    for (py::handle item : pipeline.attr("named_steps").attr("items")()) {
        py::object name = item[py::int_(0)], step = item[py::int_(1)];
        if (starts_with(name, py::str("auto"))) generators.append(step);
        if (equal(name, "original_features_drop")) names = after_drop(step, generators);
        if (!step_name.is_none() && equal(name, step_name)) return names;

        if (py::hasattr(step, "output_schema")) {
            py::object schema = step.attr("output_schema");
            if (py::len(schema) == 0) continue;  // nothing recorded yet: the step is passed over
            names = schema[py::str("colName")].attr("tolist")();
        }
        if (equal(name, "column_pick")) {
            py::object selector = mod("FeatureSelector")(logger);
            py::object result = selector.attr("get_selection_results")(
                **kwargs({{"selector", step}, {"prior_column_names", names}}));
            names = result[py::str("column_names")];
            scores = result[py::str("result")];
        }
        if (equal(name, "feature_decomposition")) {
            py::object result = mod("get_decomposition_results")(
                step, **kwargs({{"prior_column_names", names}}));
            names = builtin("sorted")(result[py::str("column_names")]);
        }
        if (equal(name, "resampling")) time_index = step.attr("get_index");
    }
    return py::make_tuple(names, scores, time_index);
}

}  // namespace flow_aids
