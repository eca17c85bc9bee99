// Declarations shared by the files of the pipeline inspection module.
#pragma once

#include "pyhost/arguments.hpp"
#include "pyhost/pyhost.hpp"

namespace flow_aids {

namespace py = pybind11;

// name.startswith(prefix) as Python answers it (a prefix that is no text raises TypeError).
bool starts_with(py::handle name, py::handle prefix);
// a == b, then the truth of the result, as `if a == b:` decides it (no identity shortcut).
bool equal(py::handle a, py::handle b);
bool equal(py::handle a, const char* text);

// A method word for display: "_" as blanks, the first letter upper-case and the rest lower
// ("random_under_sampling" -> "Random under sampling"); a word that is no text raises.
py::object sentence_case(py::handle word);

// The rows of `frame` as a list of maps, one per row, keys in column order.
py::object records(py::handle frame);
// The first five rows of `columns` of `frame`, missing cells shown as "", as row records.
py::object shown_rows(py::handle frame, py::handle columns);

py::object get_feature_details(const pyhost::Module& mod, pyhost::Call& c);
py::object filter_pipeline(const pyhost::Module& mod, pyhost::Call& c);
py::object groupwise_validation(const pyhost::Module& mod, pyhost::Call& c);
py::object get_sliced_multi_index_df(const pyhost::Module& mod, pyhost::Call& c);
py::object generate_training_pipeline_preview(const pyhost::Module& mod, pyhost::Call& c);
py::object generate_eda_pipeline_preview(const pyhost::Module& mod, pyhost::Call& c);

// The settings summary of the previewed training step, chosen by the requested name: sets
// `method` of the preview, and for some kinds `columnList` and `data` too.
void summarise_step(py::handle name, py::handle step, py::handle frame, py::handle modelling_info,
                    py::dict& preview);

// The module's label tables of resampling frequencies and aggregations.
void define_label_tables(const pyhost::Module& mod);

}  // namespace flow_aids
