// Shared declarations of the drift report module's files.
#pragma once

#include "pyhost/plain_data.hpp"
#include "pyhost/pyhost.hpp"

namespace shift_digest {

namespace py = pybind11;
using pyhost::Call;
using pyhost::Module;

// The object stored at `path`, read with the object store. The store answers a failed read
// with None or a message text, which no report can use: ValueError naming the path.
py::object read_stored(const Module& mod, py::handle path);

// The incoming data of a report: read when given as a path, else a copy of the frame given.
py::object incoming_copy(const Module& mod, py::handle incoming);

// The rows of `frame` listed under `part` ("train", "holdout") of the split indexes, in
// that list's order, as a new frame.
py::object split_rows(py::handle frame, py::handle indexes, const char* part);

// One numeric feature's report entry from its drift result: colName, status, message,
// metricValue (the count of drifted rows for the z-score test), hasDrifted.
py::dict numeric_entry(py::handle name, py::handle result);

// A settings value that may be absent: None then.
py::object optional_key(py::handle settings, const char* key);

py::object compute_target_shift(const Module& mod, Call& c);   // shift_digest_concept.cpp
py::object compute_input_shift(const Module& mod, Call& c);    // shift_digest_data.cpp
py::object formulate_metric_summary(const Module& mod, Call& c);  // shift_digest_summary.cpp
py::object compute_summary(const Module& mod, Call& c);
py::object compile_feature_report(const Module& mod, Call& c);  // shift_digest_feature.cpp

}  // namespace shift_digest
