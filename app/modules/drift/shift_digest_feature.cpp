// The report of one feature: its statistics on the training rows and on the incoming rows,
// with the chart its data type calls for.
#include "shift_digest_internal.hpp"

namespace shift_digest {

using namespace pyhost;

namespace {

// Compares by Python equality against each text in turn, so a data type that is not a string, such
// as None, matches none of them.
bool is_one_of(py::handle word, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (word.equal(py::str(w))) return true;
    return false;
}

// The statistics map without the entries left as empty text.
py::dict without_blanks(py::handle statistics) {
    py::dict kept;
    for (auto item : py::reinterpret_borrow<py::dict>(statistics)) {
        // Only a string of length zero counts as blank. None, 0 and NaN values stay. For example,
        // {"mean": 3.2, "mode": ""} becomes {"mean": 3.2}.
        bool blank = py::isinstance<py::str>(item.second) && py::len(item.second) == 0;
        if (!blank) kept[item.first] = item.second;
    }
    return kept;
}

// Renames the "Frequency" column of one side's "frequency" table to that side's name, so the two
// tables can be merged without a column clash.
py::object frequency_as(py::handle words, const char* side) {
    py::dict names;
    names["Frequency"] = side;
    return words[py::str("frequency")].attr("rename")(py::arg("columns") = names);
}

// Word-count statistics of both sides and the bar chart of the first ten joined words.
py::dict word_report(const Module& mod, py::handle baseline, py::handle incoming, py::handle feature,
                     py::object& chart) {
    // The word counter runs once per side on the feature's column. Its result is read through its
    // "desc_stats" and "frequency" entries.
    py::object count_words = mod("PlotText").attr("extract_word_frequency");
    py::object base_words = count_words(baseline[feature]);
    py::object incoming_words = count_words(incoming[feature]);
    py::dict stats;
    stats["baselineStats"] = base_words[py::str("desc_stats")][py::str("Frequency")].attr("to_dict")();
    stats["incomingStats"] = incoming_words[py::str("desc_stats")][py::str("Frequency")].attr("to_dict")();

    // An outer merge on Word keeps words found on only one side. The incoming table is the left
    // frame, so its rows come first.
    py::object joined = frequency_as(incoming_words, "Incoming").attr("merge")(
        frequency_as(base_words, "Baseline"), **kwargs({{"on", py::str("Word")}, {"how", py::str("outer")}}));
    // fillna(0) gives the missing side a zero count. For example, a word seen 4 times only in the
    // baseline becomes Baseline 4, Incoming 0. head(10) keeps the first ten rows of the joined
    // table.
    joined = joined.attr("fillna")(0).attr("head")(10).attr("set_index")("Word");
    py::list series, colours;
    series.append(joined[py::str("Baseline")]);
    series.append(joined[py::str("Incoming")]);
    colours.append("blue");
    colours.append("crimson");
    // The chart is written through the reference into the caller's variable. Colours pair with the
    // series by position: blue for Baseline, crimson for Incoming.
    chart = kw_call(mod("Bar").attr("plot_bar_graph"),
                    kwargs({{"series_list", series},
                            {"plot_title", py::str("Word frequency distributions")},
                            {"x_label", py::str("Words")},
                            {"y_label", py::str("Frequency")},
                            {"y_range", py::none()},
                            {"colour_list", colours}}));
    return stats;
}

}  // namespace

// The baseline is cut to the stored "train" rows before the drift object is built, so baseline
// statistics describe the training rows only.
py::object compile_feature_report(const Module& mod, Call& c) {
    py::object self = c.self();
    py::object baseline_schema = c["baseline_schema"], incoming = c["incoming_data"];
    py::object feature = c["feature_name"];
    py::object indexes = read_stored(mod, self.attr("indexes_path"));
    py::object baseline = split_rows(c["baseline_data"], indexes, "train");
    py::object drift = mod("DataDriftV2")(baseline_schema, c["incoming_schema"], baseline, incoming,
                                          self.attr("indep_variable"));

    py::object chart = py::none();
    // The data type is the dataType of the first baseline-schema row whose colName equals the
    // feature, so the feature must appear in that schema.
    py::object rows = baseline_schema[baseline_schema[py::str("colName")].attr("__eq__")(feature)];
    py::object data_type = rows[py::str("dataType")].attr("iloc")[py::int_(0)];

    py::dict stats;
    // Non-text types get their statistics from compute_stats. Text goes through word_report, which
    // also sets the chart.
    if (!data_type.equal(py::str("Text"))) {
        py::object computed = drift.attr("compute_stats")(py::arg("feature") = feature);
        // Failed statistics (already logged) leave both sides empty.
        bool empty = py::len(computed) == 0;
        stats["baselineStats"] = empty ? py::dict() : without_blanks(computed[py::str("baselineStats")]);
        stats["incomingStats"] = empty ? py::dict() : without_blanks(computed[py::str("incomingStats")]);
    } else {
        stats = word_report(mod, baseline, incoming, feature, chart);
    }
    py::object charts = mod("PlotDistributionV2");
    // The two type tests are disjoint, so at most one replaces the chart. Text keeps its word bar
    // chart, and any other type leaves None.
    if (is_one_of(data_type, {"Categorical", "Boolean"}))
        chart = charts.attr("plot_categorical_distribution")(drift.attr("get_categorical_distribution")(), feature);
    if (is_one_of(data_type, {"Integer", "Decimal"}))
        chart = charts.attr("plot_numeric_distribution")(incoming, baseline, feature);
    stats["featureWiseDistribution"] = chart;
    // pop with a default removes colName where present without raising. This also works on the
    // empty maps of failed statistics.
    for (const char* side : {"baselineStats", "incomingStats"}) stats[side].attr("pop")("colName", py::none());
    return plain_data(stats);
}

}  // namespace shift_digest
