// The data-drift report: numeric, categorical and text features of the training rows
// against the incoming rows.
#include "shift_digest_internal.hpp"

#include <initializer_list>
#include <string>

namespace shift_digest {

using namespace pyhost;

namespace {

// The baseline schema's columns of the given data types, in schema order, limited to the
// monitored features, without the target where asked.
py::list family_features(py::handle schema, std::initializer_list<const char*> types, py::handle monitored,
                         py::handle dep, bool without_target) {
    py::list names;
    // Data types must match exactly and case-sensitively, e.g. "Integer", unlike the lower-cased
    // match in the categorical-distribution helper.
    for (py::handle row : builtin("zip")(schema[py::str("colName")], schema[py::str("dataType")])) {
        py::object name = row[py::int_(0)], type = row[py::int_(1)];
        bool wanted = false;
        for (const char* word : types) wanted = wanted || type.equal(py::str(word));
        if (!wanted) continue;
        if (!monitored.is_none()) {
            // Without a monitoring list every feature of the wanted types is kept; a failing
            // containment test raises instead of skipping the name.
            int found = PySequence_Contains(monitored.ptr(), name.ptr());
            if (found < 0) throw py::error_already_set();
            if (found == 0) continue;
        }
        names.append(name);
    }
    // `remove` drops only the first occurrence of the target; the text family passes false and
    // keeps it.
    if (without_target && names.contains(dep)) names.attr("remove")(dep);
    return names;
}

}  // namespace

py::object compute_input_shift(const Module& mod, Call& c) {
    py::object self = c.self(), settings = c["input_shift_obj"];
    py::object baseline_schema = c["baseline_schema"], monitored = c["features_to_monitor"];
    py::object dep = self.attr("dep_variable");

    py::object baseline = read_stored(mod, c["baseline_filepath"]);
    py::object incoming = incoming_copy(mod, c["incoming_filepath"]);
    py::object indexes = read_stored(mod, self.attr("indexes_path"));

    py::dict report;
    // Each family starts as an empty map, which stays in the report when the family is not
    // selected or has no features.
    report["numericDrift"] = py::dict();
    report["categoricalDrift"] = py::dict();
    report["textDrift"] = py::dict();
    // Both frames are this report's own copies, and no measure below changes its frames:
    // they are handed on as they are.
    py::object train = split_rows(baseline, indexes, "train");

    const std::string name = mod.name();
    // The drift class is resolved at call time from the sibling "input_shift" module of this
    // module's package.
    py::object drift_class = import((name.substr(0, name.rfind('.')) + ".input_shift").c_str()).attr("DataDriftV2");
    // The schemas are copied, so changes the drift object makes to them do not reach the caller's,
    // while the frames are passed without copying.
    py::object drift = kw_call(drift_class, kwargs({{"baseline_schema", baseline_schema.attr("copy")()},
                                                    {"incoming_schema", c["incoming_schema"].attr("copy")()},
                                                    {"baseline_data", baseline},
                                                    {"incoming_data", incoming},
                                                    {"indep_variable", py::none()}}));

    py::object numeric = settings[py::str("numericFeatures")];
    if (truthy(numeric[py::str("isSelected")])) {
        py::list features = family_features(baseline_schema, {"Integer", "Decimal"}, monitored, dep, true);
        if (py::len(features) > 0) {
            py::object metric = numeric[py::str("metric")], threshold = numeric[py::str("threshold")];
            py::object drift_threshold = optional_key(numeric, "driftThreshold");
            py::dict results = kw_call(drift.attr("compute_numeric_drift"),
                                       kwargs({{"baseline_df", train},
                                               {"incoming_df", incoming},
                                               {"features", features},
                                               {"metric_name", metric},
                                               {"metric_threshold", threshold},
                                               {"drift_threshold", drift_threshold}}));
            py::list entries;
            // The results map feature names to measures; each becomes one entry, in the results'
            // order.
            for (auto item : results) entries.append(numeric_entry(item.first, item.second));
            py::dict family;
            family["metricName"] = metric;
            family["threshold"] = threshold;
            family["driftThreshold"] = drift_threshold;
            family["metricValues"] = entries;
            report["numericDrift"] = family;
        }
    }

    py::object categorical = settings[py::str("categoricalFeatures")];
    if (truthy(categorical[py::str("isSelected")])) {
        py::list features = family_features(baseline_schema, {"Categorical"}, monitored, dep, true);
        if (py::len(features) > 0) {
            py::dict family;
            family["metricValues"] = kw_call(
                drift.attr("compute_categorical_drift"),
                kwargs({{"baseline_df", train},
                        {"incoming_df", incoming},
                        {"features", features},
                        {"new_category_check", categorical[py::str("newCategories")]},
                        {"cardinality_change_check", py::bool_(true)},
                        {"psi_check", py::bool_(py::object(categorical[py::str("metric")]).equal(py::str("psi")))},
                        {"psi_threshold", categorical[py::str("threshold")]}}));
            report["categoricalDrift"] = family;
        }
    }

    py::object text = settings[py::str("textFeatures")];
    if (truthy(text[py::str("isSelected")])) {
        // Text features may include the target, since the target is not removed for this family.
        py::list features = family_features(baseline_schema, {"Text"}, monitored, dep, false);
        if (py::len(features) > 0) {
            py::dict family;
            family["metricValues"] = kw_call(drift.attr("compute_textual_drift"),
                                             kwargs({{"baseline_df", train},
                                                     {"incoming_df", incoming},
                                                     {"features", features},
                                                     {"psi_threshold", text[py::str("threshold")]}}));
            report["textDrift"] = family;
        }
    }

    py::dict shape;
    // The shape is that of the whole incoming frame, not just the monitored features.
    shape["rows"] = py::int_(py::len(incoming));
    shape["columns"] = py::int_(py::len(incoming.attr("columns")));
    report["incomingShape"] = shape;
    return plain_data(report);
}

}  // namespace shift_digest
