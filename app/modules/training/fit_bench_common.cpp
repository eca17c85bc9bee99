// Helpers shared by the training operations.
#include "fit_bench_internal.hpp"

namespace fit_bench {

using namespace pyhost;

bool has_step(py::handle pipeline, const char* name) {
    return pipeline.attr("named_steps").contains(py::str(name));
}

// A steps value that is not a list is replaced on the pipeline by a list copy, so that assignments
// into the returned list, such as the refit of training_data_prep, change the pipeline itself.
py::list step_list(py::handle pipeline) {
    py::object steps = pipeline.attr("steps");
    if (!py::isinstance<py::list>(steps)) {
        steps = builtin("list")(steps);
        pipeline.attr("steps") = steps;
    }
    return steps;
}

// The first pair whose name matches wins: for steps query_load then training_data_prep,
// "training_data_prep" gives 1.
py::ssize_t step_position(py::handle steps, const char* name) {
    py::ssize_t i = 0;
    for (py::handle item : steps) {
        if (equals(item[py::int_(0)], name)) return i;
        ++i;
    }
    return -1;
}

py::dict params_by_name(py::handle entries) {
    py::dict params;
    if (!entries.is_none())
        for (py::handle entry : entries) params[entry[py::str("name")]] = entry[py::str("data")];
    return params;
}

void banner(py::handle logger, const std::string& words) {
    const std::string stars(16, '*');
    logger.attr("debug")(stars + " " + words + " " + stars);
}

}  // namespace fit_bench
