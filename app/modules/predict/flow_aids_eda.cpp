// The preview of one exploration step: outlier and imputation settings per column, the
// string replacement settings, or the resampling settings in words.
#include "flow_aids_internal.hpp"

#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pyhost;

namespace flow_aids {

namespace {

// Keys are pandas offset aliases and values are the labels the resampling preview shows; an alias
// missing here is shown as given.
const std::vector<std::pair<const char*, const char*>> kFrequencies = {
    {"B", "Business day frequency"},
    {"C", "Custom business day frequency"},
    {"D", "Calendar day frequency"},
    {"W", "Weekly frequency"},
    {"M", "Month end frequency"},
    {"SM", "Semi-month end frequency (15th and end of month)"},
    {"BM", "Business month end frequency"},
    {"CBM", "Custom business month end frequency"},
    {"MS", "Month start frequency"},
    {"SMS", "Semi-month start frequency (1st and 15th)"},
    {"BMS", "Business month start frequency"},
    {"CBMS", "Custom business month start frequency"},
    {"Q", "Quarter end frequency"},
    {"BQ", "Business quarter end frequency"},
    {"QS", "Quarter start frequency"},
    {"BQS", "Business quarter start frequency"},
    {"H", "Hourly frequency"},
    {"T", "Minutely frequency"},
};

// Keys are resampler aggregation names, labelled the same way in the preview.
const std::vector<std::pair<const char*, const char*>> kAggregations = {
    {"min", "Minimum data value"},
    {"mean", "Mean of the values in time range"},
    {"median", "Median of the values in time range"},
    {"max", "Maximum data value"},
    {"std", "Standard deviation of value"},
    {"sum", "Sum of values"},
    {"count", "Count of values"},
    {"nunique", "Number of unique values"},
    {"ffill", "Forward fill"},
    {"bfill", "Backward fill"},
    {"first", "First valid data value"},
    {"last", "Last valid data value"},
    {"var", "Variance of values"},
    {"pad", "Same as forward fill"},
};

// Entries are added in vector order, which the Python dict keeps.
py::dict table(const std::vector<std::pair<const char*, const char*>>& rows) {
    py::dict out;
    for (const auto& [key, label] : rows) out[py::str(key)] = py::str(label);
    return out;
}

py::list names(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* item : items) out.append(py::str(item));
    return out;
}

py::object summary_frame(const Module& mod, py::handle summary) { return mod("pd").attr("DataFrame")(summary); }

py::object outlier_rows(const Module& mod, py::handle summary) {
    py::object frame = summary_frame(mod, summary);
    py::list shown = names({"colName", "outlierDetectionStrategy", "outlierCorrectionStrategy", "outlierCount"});
    // Display columns the summary lacks are added empty so the selection below cannot miss a key;
    // dataType has no such fallback and must be present.
    for (py::handle column : shown)
        if (!frame.attr("columns").contains(column)) frame[column] = py::none();
    // Only Integer and Decimal rows are shown, with the four display columns in the listed order.
    py::object numeric = frame[py::str("dataType")].attr("isin")(names({"Integer", "Decimal"}));
    return records(frame.attr("loc")[py::make_tuple(numeric, shown)]);
}

py::object imputation_rows(const Module& mod, py::handle pipeline, py::handle summary, bool time_series) {
    // Time-series tasks read their rows from the summary; other tasks read the impute_strategies
    // table of the step named eda_imputation_common, looked up by name in the pipeline.
    if (time_series)
        return records(summary_frame(mod, summary)[names({"colName", "missing", "dataType", "imputationStrategy"})]);
    py::object step = mod("get_named_transformer_recursively")(
        **kwargs({{"pipeline", py::reinterpret_borrow<py::object>(pipeline)},
                  {"transformer_name", py::str("eda_imputation_common")}}));
    // A pipeline without that step gives an empty list, not an error.
    if (step.is_none()) return py::list();
    py::object strategies =
        step.attr("impute_strategies")[names({"colName", "missing", "dataType", "fill_value", "imputationStrategy"})];
    py::dict renamed;
    renamed["fill_value"] = py::str("fillValue");
    // fill_value is renamed to the user interface's fillValue key.
    return records(strategies.attr("rename")(**kwargs({{"columns", renamed}})));
}

// A value's label in `labels` when it is one of its keys, else the value itself.
py::object labelled(py::handle labels, py::handle value) {
    if (labels.contains(value)) return labels[value];
    return py::reinterpret_borrow<py::object>(value);
}

py::dict resampling_summary(const Module& mod, py::handle pipeline) {
    // The step is read from "eda_0" and then from "resampling" inside it; if either name is
    // missing, the lookup raises.
    py::object step = pipeline.attr("named_steps")[py::str("eda_0")].attr("named_steps")[py::str("resampling")];
    // The settings of a per-series resampling are those of its template.
    if (py::isinstance(step, mod("GroupWiseTransformer"))) step = step.attr("transformer_class");
    py::dict summary;
    summary["Resampling method"] = step.attr("resampling_method");
    summary["Aggregation function"] = step.attr("aggregation_function");
    // Both tables are tried on both values. Resampling method "D" becomes "Calendar day
    // frequency", which no aggregation key matches. "mean", absent from the frequencies, becomes
    // "Mean of the values in time range".
    for (const char* labels : {"resampling_option", "aggregation_option"})
        for (const char* key : {"Resampling method", "Aggregation function"})
            summary[key] = labelled(mod(labels), summary[key]);
    return summary;
}

}  // namespace

// Set as module attributes so that Python callers can read them and resampling_summary can fetch
// them by name.
void define_label_tables(const Module& mod) {
    mod.set("resampling_option", table(kFrequencies));
    mod.set("aggregation_option", table(kAggregations));
}

py::object generate_eda_pipeline_preview(const Module& mod, Call& c) {
    py::object name = c["transformer_name"];
    require_text_or_none(name, "transformer_name");
    // All four keys are present for every name, with empty defaults, and an unknown name returns
    // them unchanged.
    py::dict preview;
    preview["data"] = py::list();
    preview["columnList"] = py::list();
    preview["method"] = py::none();
    preview["shape"] = py::none();

    // Names are matched exactly and case-sensitively; the string replacement settings pass through
    // as given, so the default None appears as data.
    if (equal(name, "eda_outlier"))
        preview["data"] = outlier_rows(mod, c["eda_summary"]);
    else if (equal(name, "string_replacement"))
        preview["data"] = c["text_swap_cfg"];
    else if (equal(name, "eda_imputation"))
        preview["data"] = imputation_rows(mod, c["pipeline"], c["eda_summary"], truthy(c["is_time_series"]));
    else if (equal(name, "resampling"))
        preview["method"] = resampling_summary(mod, c["pipeline"]);
    return preview;
}

}  // namespace flow_aids
