// Declarations shared by the training module's files: the operation bodies and their small helpers.
#pragma once

#include "pyhost/arguments.hpp"
#include "pyhost/pyhost.hpp"
#include "pyhost/task_rows.hpp"

#include <string>

namespace fit_bench {

namespace py = pybind11;
using pyhost::Call;
using pyhost::Module;

// The words and texts the operations share.
inline constexpr const char* kSourceStep = "query_load";
inline constexpr const char* kPrepStep = "training_data_prep";

// Python's `a == text`.
inline bool equals(py::handle a, const char* text) { return a.equal(py::str(text)); }

// Whether the pipeline has a top-level step of that name.
bool has_step(py::handle pipeline, const char* name);

// The pipeline's step list, as the very list object the pipeline holds.
py::list step_list(py::handle pipeline);

// The position of the top-level step of that name in the step list, or -1.
py::ssize_t step_position(py::handle steps, const char* name);

using pyhost::unpack;

using pyhost::in_name_order;

// The chosen parameters of a run ({"name": ..., "data": ...} entries) as a map of name to
// value; None gives an empty map.
py::dict params_by_name(py::handle entries);

// A stage banner at debug level: 16 asterisks, the words, 16 asterisks.
void banner(py::handle logger, const std::string& words);

py::object split_dataset(const Module& mod, Call& c);
py::object prepare_data_and_fit(const Module& mod, Call& c);
py::object update_pipeline_data_source(const Module& mod, Call& c);
py::object feature_sanity_check(Call& c);
py::object refit_or_transform(const Module& mod, Call& c);

// The data pull from the project's connected source: the fresh frame, or a failure text.
py::object pull_data(const Module& mod, py::handle logger, py::handle pipeline, py::handle record,
                     py::handle project_folder_path);

}  // namespace fit_bench
