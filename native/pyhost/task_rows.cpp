/*
 * Gives stored pipelines and models their rows: reorders columns by name, makes fresh sorted
 * copies for the preparation step, feeds a pipeline's last step name-ordered columns, selects a
 * model's named features, and detects Keras to pass verbose=0. Pandas and Keras are only looked up
 * in sys.modules and are never imported here.
 */
#include "pyhost/task_rows.hpp"

#include "pyhost/pyhost.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

namespace pyhost {

namespace {

// The module of that name when it is already imported, else a null object.
py::object loaded(const char* name) {
    // Reading sys.modules directly means this check never causes an import.
    py::dict modules = py::module_::import("sys").attr("modules");
    py::str key(name);
    if (!modules.contains(key)) return py::object();
    return modules[key];
}

}  // namespace

py::object in_name_order(py::handle frame) {
    py::list names = builtin("list")(frame.attr("columns"));
    std::vector<py::ssize_t> order(names.size());
    // order starts as the column positions 0..n-1 and is sorted by the names at those positions.
    std::iota(order.begin(), order.end(), 0);
    // sorted() asks only `<`; a stable sort asking the same gives the same order.
    std::stable_sort(order.begin(), order.end(),
                     [&](py::ssize_t a, py::ssize_t b) { return less_than(names[a], names[b]); });
    // For names ["b", "a", "c"], order becomes [1, 0, 2], which is not sorted, so columns 1, 0, 2
    // are selected; an already ordered frame is returned as the same object, not copied.
    if (std::is_sorted(order.begin(), order.end())) return py::reinterpret_borrow<py::object>(frame);
    py::list positions;
    for (auto i : order) positions.append(i);
    // Selecting by position with iloc[:, positions] works even when names repeat or are not
    // strings.
    return frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), positions)];
}

py::object preparation_input(py::handle frame, py::handle names) {
    py::list ordered = builtin("sorted")(names);
    return frame[ordered].attr("copy")();
}

py::object transform_task_rows(py::handle pipeline, py::handle frame) {
    py::list steps = builtin("list")(pipeline.attr("steps"));
    const py::ssize_t n = static_cast<py::ssize_t>(steps.size());
    // Each step is a (name, estimator) pair; only the last step's name decides the path.
    if (n == 0 || !py::object(steps[n - 1][py::int_(0)]).equal(py::str("training_data_prep")))
        return pipeline.attr("transform")(frame);
    py::object rows = py::reinterpret_borrow<py::object>(frame);
    // Slicing gives a pipeline of the earlier steps; with a single step the frame goes straight to
    // the preparation step.
    if (n > 1) rows = pipeline[py::slice(0, n - 1, 1)].attr("transform")(rows);
    // The copy is needed because in_name_order may return its input, which the step could change
    // in place.
    return steps[n - 1][py::int_(1)].attr("transform")(in_name_order(rows).attr("copy")());
}

py::object named_model_input(py::handle model, py::handle frame) {
    if (!py::hasattr(model, "feature_names_in_")) return py::object();
    py::object pandas = loaded("pandas");
    if (!pandas || !py::isinstance(frame, pandas.attr("DataFrame"))) return py::object();
    py::list names = builtin("list")(model.attr("feature_names_in_"));
    py::object columns = frame.attr("columns");
    for (py::handle name : names)
        if (!columns.contains(name)) return py::object();
    return frame[names];
}

bool is_keras_model(py::handle model) {
    py::object keras = loaded("keras");
    if (!keras) return false;
    // Model is checked only when the loaded keras module defines it; otherwise only the
    // scikit-learn wrapper module is tried.
    if (py::hasattr(keras, "Model") && py::isinstance(model, keras.attr("Model"))) return true;
    py::object wrappers = loaded("keras.wrappers.scikit_learn");
    return wrappers && py::isinstance(model, wrappers.attr("BaseWrapper"));
}

py::dict quiet_for(py::handle model) {
    py::dict kw;
    if (is_keras_model(model)) kw["verbose"] = 0;
    return kw;
}

}  // namespace pyhost
