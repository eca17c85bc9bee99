// The concept-drift report: the model's performance on the hold-out rows against the
// incoming rows, the incoming target distribution, and the incoming predictions against
// the hold-out targets.
#include "shift_digest_internal.hpp"

#include "class_flags.hpp"
#include "pyhost/class_text.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace shift_digest {

using namespace pyhost;

namespace {

// The class texts of one incoming target: the value's own, or for a multi-label task each
// of the labels its text holds, split at "," (nothing is trimmed). A missing target holds
// no class.
std::vector<std::string> target_classes(py::handle value, bool multilabel) {
    std::vector<std::string> texts;
    // Only a multi-label text is split: "a, b" gives "a" and " b", and "a,,b" gives an empty class
    // between them; other values go through `class_text`, which may yield none.
    if (multilabel && py::isinstance<py::str>(value)) {
        for (py::handle part : value.attr("split")(","))
            texts.push_back(py::cast<std::string>(py::reinterpret_borrow<py::str>(part)));
    } else if (auto text = class_text(value)) {
        texts.push_back(*text);
    }
    return texts;
}

// New and absent classes of the incoming targets, and the share of incoming rows that
// carry a new class. Targets and class names are compared by the text that names their
// class, so 1, 1.0 and "1" are one class.
py::dict class_distribution(py::handle incoming, py::handle dep, py::handle class_names,
                            bool multilabel) {
    // Without class names, the known set is empty, so every incoming class counts as new.
    const ClassTexts known = class_names.is_none() ? ClassTexts() : ClassTexts(class_names);
    py::list targets = incoming[dep].attr("tolist")();
    std::vector<std::string> seen_order;  // incoming classes in order of first appearance
    std::unordered_set<std::string> seen, fresh;
    std::size_t touched = 0;
    for (py::handle value : targets) {
        // A row counts once among the affected rows, however many new classes it carries.
        bool carries_new = false;
        for (std::string& text : target_classes(value, multilabel)) {
            const bool is_new = !known.holds(text);
            carries_new = carries_new || is_new;
            // Only a class's first appearance is recorded, fixing the order of the new-class list;
            // the text moves into `seen_order` after `insert` has copied it into the set.
            if (seen.insert(text).second) {
                if (is_new) fresh.insert(text);
                seen_order.push_back(std::move(text));
            }
        }
        touched += carries_new ? 1 : 0;
    }
    py::list new_texts, absent_texts;
    for (const std::string& text : seen_order)
        if (fresh.count(text)) new_texts.append(py::str(text));
    // Absent classes are the given names whose text never appears among the incoming targets;
    // without class names none are absent.
    if (!class_names.is_none())
        for (py::handle name : class_names) {
            auto text = class_text(name);
            if (text && !seen.count(*text)) absent_texts.append(py::str(*text));
        }

    py::dict distribution;
    distribution["newCategories"] = py::str(", ").attr("join")(new_texts);
    // With no new class the share is a plain 0; otherwise at least one row exists, so the division
    // is defined: 3 affected rows of 200 give round(1.5, 2) = 1.5.
    if (fresh.empty()) {
        distribution["rowsAffected"] = py::int_(0);
    } else {
        const double rows = static_cast<double>(py::len(incoming));
        distribution["rowsAffected"] = builtin("round")(py::float_(static_cast<double>(touched) / rows * 100), 2);
    }
    distribution["absentCategories"] = py::str(", ").attr("join")(absent_texts);
    return distribution;
}

py::dict without_name(py::handle statistics) {
    py::dict kept;
    for (auto item : py::reinterpret_borrow<py::dict>(statistics))
        if (!item.first.equal(py::str("colName"))) kept[item.first] = item.second;
    return kept;
}

// Statistics of the target on the training rows and on the incoming rows.
py::dict target_statistics(py::handle drift, py::handle baseline, py::handle incoming, py::handle indexes,
                           py::handle dep) {
    py::list only;
    only.append(dep);
    // These assignments stay on `drift`: later calls on it, including the prediction distribution,
    // see only the target column of the training rows and of the incoming rows.
    drift.attr("baseline_data") = split_rows(baseline, indexes, "train")[only].attr("copy")();
    drift.attr("incoming_data") = incoming[only].attr("copy")();
    py::object stats = drift.attr("compute_stats")(dep);
    py::dict distribution;
    // An empty result is the failure case of `compute_stats`; each side then gets the six
    // statistic names with empty values, so the report keeps its shape.
    if (py::len(stats) > 0) {
        distribution["baselineStats"] = without_name(stats[py::str("baselineStats")]);
        distribution["incomingStats"] = without_name(stats[py::str("incomingStats")]);
    } else {
        for (const char* side : {"baselineStats", "incomingStats"}) {
            py::dict empty;
            for (const char* name : {"unique", "min", "max", "mean", "median", "std"}) empty[name] = "";
            distribution[side] = empty;
        }
    }
    return distribution;
}

// The incoming predictions against the hold-out targets; false when the incoming rows
// cannot be transformed and the report ends as it is.
bool prediction_distribution(const Module& mod, py::handle self, py::dict& report, py::handle settings,
                             py::handle runner, py::handle drift, py::handle incoming, py::handle holdout_y,
                             py::handle class_names) {
    py::object outcome = runner.attr("transform_and_predict")(incoming, class_names);
    // A text outcome marks a failed transformation; the report keeps whatever was added before.
    if (py::isinstance<py::str>(outcome)) return false;
    py::object predictions = outcome[py::int_(0)][py::str("predictions")];
    const bool multilabel = truthy(self.attr("is_multilabel"));
    py::object dep = self.attr("dep_variable");

    py::object baseline_side;
    py::list compared;
    if (multilabel) {
        // The flags as the 0/1 marks the model predicts: a flag True and a mark 1 are one
        // category of the stability index.
        baseline_side = drift_flags::class_flags(mod("pd").attr("DataFrame"), holdout_y, class_names,
                                                 holdout_y.attr("index"))
                            .attr("astype")("int64");
        for (py::handle name : class_names) compared.append(name);
    } else {
        // The single-label targets get the prediction column's name so the two sides compare by
        // one column, and the drift object's frames are swapped for these so the categorical
        // distribution covers only that column.
        baseline_side = holdout_y.attr("to_frame")(py::arg("name") = "predicted_value");
        compared.append("predicted_value");
        drift.attr("baseline_data") = baseline_side.attr("copy")();
        drift.attr("incoming_data") = predictions.attr("copy")();
    }

    py::object charts = mod("PlotDistributionV2");
    py::object metric = settings[py::str("metric")], threshold = settings[py::str("threshold")];
    // Without class names the target is treated as numeric: one numeric drift result for
    // "predicted_value", merged with the settings into one record.
    if (class_names.is_none()) {
        report["distributionPlot"] = charts.attr("plot_numeric_distribution")(
            baseline_side, predictions, "predicted_value", py::arg("is_target") = true);
        py::object drift_threshold = optional_key(settings, "driftThreshold");
        py::list features;
        features.append("predicted_value");
        py::object result = drift.attr("compute_numeric_drift")(baseline_side, predictions, features, metric,
                                                                threshold, drift_threshold)[py::str("predicted_value")];
        py::dict record;
        record["metricName"] = metric;
        record["threshold"] = threshold;
        record["driftThreshold"] = drift_threshold;
        // The entry's keys (colName, status, message, metricValue, hasDrifted) do not overlap the
        // settings keys already in the record.
        for (auto item : numeric_entry(py::str("predicted_value"), result)) record[item.first] = item.second;
        report["distribution"] = record;
        return true;
    }
    // For a multi-label task the distribution is keyed by the target name and read from the target
    // column of the drift object's frames; otherwise it covers the "predicted_value" column set
    // above.
    py::object distribution = drift.attr("get_categorical_distribution")(
        **kwargs({{"feature", dep}, {"is_target", py::bool_(true)},
                  {"is_multilabel", self.attr("is_multilabel")},
                  {"class_names", py::reinterpret_borrow<py::object>(class_names)}}));
    py::object column = multilabel ? dep : py::str("predicted_value");
    report["distributionPlot"] = charts.attr("plot_categorical_distribution")(
        distribution, column, py::arg("is_target") = true);
    py::list results = drift.attr("compute_categorical_drift")(baseline_side, predictions, compared, false, true,
                                                               true, threshold);
    py::dict record = results[0];
    record["metricName"] = metric;
    record["threshold"] = threshold;
    report["distribution"] = record;
    return true;
}

}  // namespace

py::object compute_target_shift(const Module& mod, Call& c) {
    py::object self = c.self(), settings = c["target_shift_obj"], class_names = c["class_names"];
    py::dict report;

    // Training data, incoming data and split indexes are all loaded before any report part; an
    // unreadable object raises ValueError.
    py::object baseline = read_stored(mod, c["baseline_filepath"]);
    py::object incoming = incoming_copy(mod, c["incoming_filepath"]);
    py::object indexes = read_stored(mod, self.attr("indexes_path"));

    py::object dep = self.attr("dep_variable"), indep = self.attr("indep_variable");
    py::object holdout = indexes[py::str("holdout")];
    // The hold-out features come back as a frame and the target, chosen by a single label, as a
    // series.
    py::object holdout_x = baseline.attr("loc")[py::make_tuple(holdout, indep)];
    py::object holdout_y = baseline.attr("loc")[py::make_tuple(holdout, dep)];

    py::object runner = mod("ConceptDriftV2")(
        self.attr("model_path"), self.attr("pipeline_path"), self.attr("algo_type"), dep, indep,
        self.attr("is_multilabel"), self.attr("eda_summary"),
        py::arg("execute_pretraining_transformer") = self.attr("execute_pretraining_transformer"));
    // The drift object gets its own copies of both frames, since `target_statistics` and
    // `prediction_distribution` replace its data.
    py::object drift = mod("DataDriftV2")(
        c["baseline_schema"], c["incoming_schema"],
        **kwargs({{"baseline_data", baseline.attr("copy")()}, {"incoming_data", incoming.attr("copy")()},
                  {"indep_variable", indep}, {"dep_feature", dep}}));

    py::object performance = settings[py::str("modelPerformance")];
    if (truthy(performance[py::str("isSelected")])) {
        py::object metric = performance[py::str("metric")];
        // Renames the incoming columns and drops the missing hold-out targets, for every
        // step below as well.
        py::object comparison = runner.attr("performance_evaluation")(holdout_x, holdout_y, incoming, metric,
                                                                       py::arg("class_names") = class_names);
        // An empty comparison leaves out both the performance chart and the target distribution,
        // which appears only when performance is selected.
        if (py::len(comparison) > 0) {
            // The chart title follows the metric: "accuracy" gives "Accuracy Comparison between
            // baseline holdout and incoming".
            py::object title = metric.attr("title")();
            py::list series;
            series.append(comparison);
            report["performancePlot"] = mod("Bar").attr("plot_bar_graph")(
                series, **kwargs({{"plot_title", title + py::str(" Comparison between baseline") +
                                                     py::str(" holdout and incoming")},
                                  {"x_label", py::str("Data Source")},
                                  {"y_label", title},
                                  {"y_range", py::none()},
                                  {"legend", title}}));
            py::object algo_type = self.attr("algo_type");
            py::dict distribution =
                algo_type.equal(py::str("classification"))
                    ? class_distribution(incoming, dep, class_names, truthy(self.attr("is_multilabel")))
                    : target_statistics(drift, baseline, incoming, indexes, dep);
            distribution["algoType"] = algo_type;
            report["targetDistribution"] = distribution;
        }
    }

    py::object distribution_settings = settings[py::str("distribution")];
    if (truthy(distribution_settings[py::str("isSelected")]))
        prediction_distribution(mod, self, report, distribution_settings, runner, drift, incoming, holdout_y,
                                class_names);
    // The report holds pandas and numpy values; `plain_data` is applied last, once every part is
    // in place.
    return plain_data(report);
}

}  // namespace shift_digest
