// The drift summary: the features missing from or extra in the incoming data, and one
// sentence per feature family of a data-drift report.
#include "shift_digest_internal.hpp"

namespace shift_digest {

using namespace pyhost;

namespace {

// The entry must have a "status" key. Only the exact text "fail" counts as failed.
bool has_failed(py::handle entry) { return py::object(entry[py::str("status")]).equal(py::str("fail")); }

bool has_drifted(py::handle entry) {
    // A missing hasDrifted reads as None and so counts as not drifted. A failed entry never
    // counts, whatever its flag.
    return !has_failed(entry) && optional_key(entry, "hasDrifted").equal(py::bool_(true));
}

// Duplicates count once, so the values must be hashable.
std::size_t distinct_count(py::handle values) { return py::len(builtin("set")(values)); }

// The numeric family's entries with the labels of the drifted incoming rows in place of
// their counts: the z-score test is run again on the features that drifted.
py::list with_row_labels(py::handle drift, py::handle baseline, py::handle incoming, py::handle family) {
    py::list entries = family[py::str("metricValues")];
    py::list features;
    // Only drifted entries whose metricValue is not already a list are rerun. If there are none,
    // the input list is returned as it is.
    for (py::handle entry : entries)
        if (has_drifted(entry) && !py::isinstance<py::list>(optional_key(entry, "metricValue")))
            features.append(entry[py::str("colName")]);
    if (py::len(features) == 0) return entries;

    // Copies of both frames go to the rerun, so it cannot alter the frames used afterwards. The
    // family's threshold is required, while driftThreshold may be absent.
    py::dict results = kw_call(drift.attr("compute_numeric_drift"),
                               kwargs({{"baseline_df", baseline.attr("copy")()},
                                       {"incoming_df", incoming.attr("copy")()},
                                       {"features", features},
                                       {"metric_name", py::str("std")},
                                       {"metric_threshold", family[py::str("threshold")]},
                                       {"drift_threshold", optional_key(family, "driftThreshold")}}));
    py::list relabelled;
    for (py::handle entry : entries) {
        // Each entry is copied, so the caller's entries stay unchanged. An entry takes the labels
        // only when it drifted, got a rerun result and that result's drift_value is a list;
        // otherwise it keeps its count.
        py::dict copy = py::reinterpret_borrow<py::dict>(entry).attr("copy")();
        if (has_drifted(entry) && results.contains(entry[py::str("colName")])) {
            py::object labels = optional_key(results[entry[py::str("colName")]], "drift_value");
            if (py::isinstance<py::list>(labels)) copy["metricValue"] = labels;
        }
        relabelled.append(copy);
    }
    return relabelled;
}

}  // namespace

py::object formulate_metric_summary(const Module&, Call& c) {
    py::object metric_name = c["metric_name"], entries = c["metric_values"];
    py::list drifted_features, drifted_index;
    for (py::handle entry : entries) {
        if (!has_drifted(entry)) continue;
        drifted_features.append(entry[py::str("colName")]);
        py::object value = optional_key(entry, "metricValue");
        if (py::isinstance<py::list>(value))
            for (py::handle label : value) drifted_index.append(label);
    }
    // The count covers every entry, failed ones included.
    const std::size_t count = py::len(entries);
    py::str message = py::str("For the {} feature(s), ").format(count);

    double percent = 0.0;
    const char* tail;
    // For "std", the share is distinct drifted row labels over incoming rows. For example, labels
    // [3, 7, 7, 9] over 200 rows give 3 / 200 * 100 = 1.5.
    if (metric_name.equal(py::str("std"))) {
        const double rows = py::cast<double>(py::float_(c["incoming_shape"][py::int_(0)]));
        // No incoming rows: no row has drifted.
        if (rows != 0.0) percent = static_cast<double>(distinct_count(drifted_index)) / rows * 100;
        tail = "{}% rows have drifted.";
    } else {
        // With no entries this raises the same error as Python's division by zero.
        if (count == 0) raise(PyExc_ZeroDivisionError, "division by zero");
        // For other metrics, the share is distinct drifted features over all entries. For example,
        // 2 of 8 gives 25.0.
        percent = static_cast<double>(distinct_count(drifted_features)) / static_cast<double>(count) * 100;
        tail = "{}% features have drifted.";
    }
    py::object shown = builtin("round")(py::float_(percent), 2);
    py::dict summary;
    summary["metricName"] = metric_name;
    // Python's round and repr give texts such as "For the 8 feature(s), 25.0% features have
    // drifted."
    summary["message"] = message + py::str(tail).format(builtin("repr")(shown));
    return summary;
}

py::object compute_summary(const Module& mod, Call& c) {
    py::object self = c.self(), input_shift = c["input_shift"];
    py::object indexes = read_stored(mod, self.attr("indexes_path"));
    // Here the baseline comes as a stored path and is read, then cut to the "train" rows.
    py::object baseline = split_rows(read_stored(mod, c["baseline_data"]), indexes, "train");
    py::object incoming = c["incoming_data"];
    if (py::isinstance<py::str>(incoming)) incoming = read_stored(mod, incoming);

    py::object drift = mod("DataDriftV2")(c["baseline_schema"], c["incoming_schema"], baseline, incoming,
                                          self.attr("indep_variable"), self.attr("dep_variable"));
    py::dict summary;
    summary["featuresMismatch"] = drift.attr("feature_mismatch")();
    // Without an input-shift result, only featuresMismatch is given. Otherwise each family key is
    // present, with an empty map when that family has no record.
    if (!input_shift.is_none()) {
        summary["numericDrift"] = py::dict();
        summary["categoricalDrift"] = py::dict();
        summary["textDrift"] = py::dict();
        // The shape is (rows, columns) of the incoming data. The "std" summary divides by its
        // first item.
        py::tuple shape = py::make_tuple(py::len(incoming), py::len(incoming.attr("columns")));
        py::object formulate = mod("DriftReportV2").attr("formulate_metric_summary");

        py::object numeric = input_shift[py::str("numericDrift")];
        if (py::len(numeric) > 0) {
            py::object name = numeric[py::str("metricName")];
            py::object entries = numeric[py::str("metricValues")];
            // Only a numeric family measured with "std" gets row labels in place of counts.
            if (name.equal(py::str("std"))) entries = with_row_labels(drift, baseline, incoming, numeric);
            summary["numericDrift"] = formulate(name, entries, shape);
        }
        for (const char* family : {"categoricalDrift", "textDrift"}) {
            py::object record = input_shift[py::str(family)];
            // Categorical and text families are always summarised under the name "psi", which
            // yields a share of features.
            if (py::len(record) > 0) summary[family] = formulate("psi", record[py::str("metricValues")], shape);
        }
    }
    py::object plain = plain_data(summary);
    // The plain form is both logged and returned.
    mod("logger").attr("info")("Drift summary has been calculated", plain);
    return plain;
}

}  // namespace shift_digest
