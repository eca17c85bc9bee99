// Drift of lists of numeric, categorical and text features between two frames; each
// feature's failure is recorded in its own result.
#include "input_shift_internal.hpp"

#include <functional>
#include <string>

namespace input_shift {

using namespace pyhost;

namespace {

const char* const kAbsent = "feature absent in incoming data";
const char* const kEmptyFeature = "feature is empty";

bool has_column(py::handle frame, py::handle feature) {
    return truthy(frame.attr("columns").attr("__contains__")(feature));
}

py::object column_copy(py::handle frame, py::handle feature) { return frame[feature].attr("copy")(); }

py::object without_missing(py::handle frame, py::handle feature) { return frame[feature].attr("dropna")(); }

// The stability index through the object, so that the object's own measure is used.
py::tuple psi_of(py::handle self, py::object expected, py::object actual, py::handle band,
                 bool frequency_computed = false) {
    py::dict kw = kwargs({{"expected", expected}, {"actual", actual},
                          {"selected_threshold", py::reinterpret_borrow<py::object>(band)}});
    if (frequency_computed) kw["frequency_computed"] = true;
    return self.attr("compute_psi")(**kw);
}

// A categorical feature's values as categories: numbers (integer class labels,
// integer-coded categories) would take the numeric path of the stability index, whose
// deciles make one bin of two classes; as categories they take the category path.
py::object as_categories(py::object values) {
    py::object dtype = values.attr("dtype");
    const std::string kind = py::cast<std::string>(dtype.attr("kind"));
    if (kind == "i" || kind == "u" || kind == "f") return values.attr("astype")("category");
    return values;
}

py::int_ flag(py::handle verdict) { return py::int_(truthy(verdict) ? 1 : 0); }

// A new entry of the categorical and textual results, as long as nothing is measured.
py::dict absent_entry(py::handle feature) {
    py::dict entry;
    entry["colName"] = feature;
    entry["message"] = kAbsent;
    entry["status"] = "fail";
    return entry;
}

// Runs one feature's measures; a failure leaves the status "fail" and records its text,
// without an index.
void measure_entry(py::dict& entry, const std::function<void()>& measure) {
    guard(
        [&]() -> py::object {
            measure();
            return py::none();
        },
        [&](const Failure& f) -> py::object {
            entry["metricValue"] = py::none();
            entry["message"] = f.brief();
            return py::none();
        });
}

}  // namespace

py::object compute_numeric_drift(const Module& mod, Call& c) {
    py::object self = c.self();
    py::object baseline_df = c["baseline_df"], incoming_df = c["incoming_df"];
    py::object metric_threshold = c["metric_threshold"], drift_threshold = c["drift_threshold"];
    py::object metric_name = c["metric_name"];
    py::object logger = mod("logger");

    py::dict results;
    for (py::handle name : c["features"]) {
        py::object feature = py::reinterpret_borrow<py::object>(name);
        py::dict record;
        record["status"] = "fail";
        record["message"] = kAbsent;
        results[feature] = record;
        if (!has_column(incoming_df, feature)) continue;
        guard(
            [&]() -> py::object {
                py::object incoming = without_missing(incoming_df, feature);
                if (py::len(incoming) == 0) {
                    record["message"] = kEmptyFeature;
                    return py::none();
                }
                if (metric_name.attr("lower")().equal(py::str("std"))) {
                    // Without a baseline value there is no mean to measure from, and no
                    // incoming value would count as far from it.
                    py::object baseline = column_copy(baseline_df, feature);
                    if (!truthy(baseline.attr("notna")().attr("any")())) raise(PyExc_ValueError, kEmptyBaseline);
                    py::object labels = self.attr("compute_std_metric")(
                        **kwargs({{"expected", baseline},
                                  {"actual", incoming.attr("copy")()},
                                  {"threshold", metric_threshold}}));
                    record["drift_value"] = labels;
                    const double rows = static_cast<double>(py::len(incoming_df.attr("index")));
                    py::float_ share(static_cast<double>(py::len(labels)) / rows * 100);
                    record["has_drifted"] = py::int_(share >= drift_threshold ? 1 : 0);
                } else {
                    py::tuple computed = psi_of(self, column_copy(baseline_df, feature),
                                                incoming.attr("copy")(), metric_threshold);
                    record["drift_value"] = computed[0];
                    record["has_drifted"] = flag(computed[1]);
                }
                record["status"] = "success";
                record["message"] = py::none();
                return py::none();
            },
            [&](const Failure& f) -> py::object {
                log_exception(logger, "error at computing std drift:", f);
                record["message"] = f.brief();
                record["drift_value"] = py::none();
                return py::none();
            });
    }
    return results;
}

py::object compute_categorical_drift(const Module&, Call& c) {
    py::object self = c.self();
    py::object baseline_df = c["baseline_df"], incoming_df = c["incoming_df"];
    const bool new_category_check = truthy(c["new_category_check"]);
    const bool cardinality_change_check = truthy(c["cardinality_change_check"]);
    const bool psi_check = truthy(c["psi_check"]);
    py::object psi_threshold = c["psi_threshold"];

    py::list results;
    for (py::handle name : c["features"]) {
        py::object feature = py::reinterpret_borrow<py::object>(name);
        py::dict entry = absent_entry(feature);
        entry["newCategories"] = py::none();
        entry["isCardinalityChanged"] = false;
        entry["metricValue"] = py::none();
        results.append(entry);
        if (!has_column(incoming_df, feature)) continue;
        measure_entry(entry, [&]() {
            if (new_category_check) {
                py::object incoming = incoming_df[feature];
                py::object unseen = incoming[incoming.attr("isin")(baseline_df[feature]).attr("__invert__")()];
                entry["newCategories"] = unseen.attr("dropna")().attr("unique")().attr("tolist")();
            }
            if (cardinality_change_check) {
                py::object changed = incoming_df[feature].attr("nunique")().attr("__ne__")(
                    baseline_df[feature].attr("nunique")());
                entry["isCardinalityChanged"] = py::bool_(truthy(changed));
            }
            if (psi_check) {
                // A side without a value has no distribution to compare: the feature is
                // empty, and no index says whether it drifted.
                py::object baseline = without_missing(baseline_df, feature);
                py::object incoming = without_missing(incoming_df, feature);
                if (py::len(baseline) == 0 || py::len(incoming) == 0) {
                    entry["message"] = kEmptyFeature;
                    return;
                }
                py::tuple computed = psi_of(self, as_categories(baseline), incoming, psi_threshold);
                entry["metricValue"] = computed[0];
                entry["hasDrifted"] = flag(computed[1]);
                entry["status"] = "success";
            }
            // Without the stability index the entry keeps the status "fail" (it has no
            // verdict), but the feature is present: no absence message.
            entry["message"] = py::none();
        });
    }
    return results;
}

py::object compute_textual_drift(const Module& mod, Call& c) {
    py::object self = c.self();
    py::object baseline_df = c["baseline_df"], incoming_df = c["incoming_df"];
    py::object psi_threshold = c["psi_threshold"];
    py::object word_frequency = mod("PlotText").attr("extract_word_frequency");

    auto word_rates = [&](py::object column) {
        py::object table = word_frequency(column)[py::str("frequency")];
        table[py::str("Frequency_ratio")] = table[py::str("Frequency")].attr("__truediv__")(py::len(column));
        return table;
    };

    py::list results;
    for (py::handle name : c["features"]) {
        py::object feature = py::reinterpret_borrow<py::object>(name);
        py::dict entry = absent_entry(feature);
        results.append(entry);
        if (!has_column(incoming_df, feature)) continue;
        measure_entry(entry, [&]() {
            py::object baseline = word_rates(baseline_df[feature]);
            py::object incoming = word_rates(incoming_df[feature]);
            py::object combined = baseline.attr("merge")(
                incoming, **kwargs({{"on", py::str("Word")},
                                    {"how", py::str("left")},
                                    {"suffixes", py::make_tuple("_baseline", "_incoming")}}));
            combined = combined.attr("fillna")(0).attr("set_index")("Word");
            py::object actual = combined[py::str("Frequency_ratio_incoming")].attr("copy")();
            // The words only the incoming texts use follow the baseline's words, as keys the
            // baseline table does not hold.
            py::object words = incoming[py::str("Word")];
            py::object only_incoming = incoming[words.attr("isin")(baseline[py::str("Word")]).attr("__invert__")()];
            if (py::len(only_incoming) > 0) {
                py::list parts;
                parts.append(actual);
                parts.append(only_incoming.attr("set_index")("Word")[py::str("Frequency_ratio")]);
                actual = mod("pd").attr("concat")(parts);
            }
            py::tuple computed = psi_of(self, combined[py::str("Frequency_ratio_baseline")].attr("copy")(), actual,
                                        psi_threshold, true);
            entry["status"] = "success";
            entry["metricValue"] = computed[0];
            entry["hasDrifted"] = flag(computed[1]);
            entry["message"] = py::none();
        });
    }
    return results;
}

}  // namespace input_shift
