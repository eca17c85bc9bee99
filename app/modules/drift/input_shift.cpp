// Data drift between a baseline data set and incoming data: the drift object DataDriftV2,
// holding both sides' schemas and frames, with per-feature drift measures, statistics,
// category distributions and the features missing or extra in the incoming data.
#include "input_shift_internal.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

// A text is the path of a stored frame and is read; anything else is kept as given.
py::object data_argument(const Module& mod, py::object value) {
    // The text check comes first, so a frame or any other object is stored as given and never
    // passed to read_object.
    if (py::isinstance<py::str>(value)) return mod("read_object")(value);
    return value;
}

// Every method hands its Call to a function in input_shift. The lambdas capture mod so those
// functions can look up the module's bound names (pd, logger, read_object, PlotText) when called.
void define_data_drift(const Module& mod) {
    // No base classes are given, so DataDriftV2 derives only from what ClassBuilder supplies by
    // default.
    ClassBuilder cls(mod, "DataDriftV2", {}, "computes data drift");
    cls.def("__init__",
            {arg("self"), arg("baseline_schema"), arg("incoming_schema"), arg("baseline_data"),
             arg("incoming_data"), arg("indep_variable"), arg("dep_feature", py::none())},
            [mod](Call& c) -> py::object {
                py::object self = c.self();
                self.attr("baseline_schema") = c["baseline_schema"];
                self.attr("incoming_schema") = c["incoming_schema"];
                // Paths are read once, at construction, so every later method works on frames
                // rather than on texts.
                self.attr("baseline_data") = data_argument(mod, c["baseline_data"]);
                self.attr("incoming_data") = data_argument(mod, c["incoming_data"]);
                // The argument is named indep_variable but is stored as indep_features, the
                // attribute the table methods read.
                self.attr("indep_features") = c["indep_variable"];
                self.attr("dep_feature") = c["dep_feature"];
                return py::none();
            });
    cls.def("get_categorical_distribution",
            {arg("self"), arg("feature", py::none()), arg("is_target", py::bool_(false)),
             arg("is_multilabel", py::bool_(false)), arg("class_names", py::none())},
            [mod](Call& c) { return input_shift::get_categorical_distribution(mod, c); },
            "Levels of categorical columns with their shares in per cent, for the baseline and "
            "the incoming data: of the categorical and boolean independent features, of every "
            "column of the frames (is_target), or of the class names found in the target texts "
            "(is_target and is_multilabel). \"No categorical features\" when the baseline has "
            "none; None after a logged failure.");
    cls.def("compute_stats", {arg("self"), arg("feature")},
            [mod](Call& c) { return input_shift::compute_stats(mod, c); },
            "Statistics of one feature in the baseline and the incoming data side by side "
            "(baselineStats, incomingStats), without the missing count; {} after a logged failure.");
    cls.def("feature_mismatch", {arg("self")},
            [mod](Call& c) { return input_shift::feature_mismatch(mod, c.self()); },
            "Schema rows of the expected features (independent features and target) that the "
            "incoming data lacks (missingFeatures) and of the incoming columns nobody expects "
            "(extraFeatures).");
    // The two measures are static, yet the per-feature drift methods call them through the
    // instance. A subclass that overrides compute_psi or compute_std_metric therefore changes
    // those drift results too.
    cls.def_static("compute_psi",
                   {arg("expected"), arg("actual"), arg("selected_threshold"),
                    arg("frequency_computed", py::bool_(false))},
                   [mod](Call& c) { return input_shift::compute_psi(mod, c); },
                   "Population stability index of the incoming sample against the baseline "
                   "sample (or of two share tables with frequency_computed), rounded to 2 places, "
                   "and whether it lies in the selected band \">0.2\", \"0.1-0.2\" or \"<0.1\".");
    // The result holds index labels, not positions. For example, a flagged second row of a series
    // indexed 10, 11, 12 is reported as 11.
    cls.def_static("compute_std_metric", {arg("expected"), arg("actual"), arg("threshold", py::int_(3))},
                   [mod](Call& c) { return input_shift::compute_std_metric(mod, c); },
                   "Labels of the incoming rows whose z-score against the baseline's mean and "
                   "deviation exceeds the threshold in absolute value.");
    // For "std", has_drifted compares the per-cent share of flagged rows, counted over all
    // incoming rows including missing ones, with drift_threshold. For example, 5 flagged rows out
    // of 100 give 5.0, which counts as drift when drift_threshold is at most 5.
    cls.def("compute_numeric_drift",
            {arg("self"), arg("baseline_df"), arg("incoming_df"), arg("features"), arg("metric_name"),
             arg("metric_threshold"), arg("drift_threshold")},
            [mod](Call& c) { return input_shift::compute_numeric_drift(mod, c); },
            "Drift of each numeric feature: the z-score test (metric \"std\") or the population "
            "stability index; a failure is recorded in that feature's result.");
    // Results form a list of entries, one per feature. An entry's status becomes "success" only
    // when psi_check is on and both sides hold values.
    cls.def("compute_categorical_drift",
            {arg("self"), arg("baseline_df"), arg("incoming_df"), arg("features"),
             arg("new_category_check"), arg("cardinality_change_check"), arg("psi_check"),
             arg("psi_threshold")},
            [mod](Call& c) { return input_shift::compute_categorical_drift(mod, c); },
            "New categories, cardinality change and population stability index of each "
            "categorical feature, as switched on; a failure is recorded in that feature's entry.");
    // Text features are compared through word rates (count over the column's length), so the
    // stability index runs with frequency_computed on.
    cls.def("compute_textual_drift",
            {arg("self"), arg("baseline_df"), arg("incoming_df"), arg("features"), arg("psi_threshold")},
            [mod](Call& c) { return input_shift::compute_textual_drift(mod, c); },
            "Population stability index of the word rates of each text feature, over the "
            "baseline's words; a failure is recorded in that feature's entry.");
    cls.build();
}

// read_object and logger are imported under their short `modules...` names, which the twin-name
// finder maps to the same objects as their `app.modules...` names.
void bind_imports(const Module& mod) {
    mod.import("np", "numpy");
    mod.import("pd", "pandas");
    mod.import_from("StandardScaler", "sklearn.preprocessing", "StandardScaler");
    mod.import_from("logger", "modules.logger.logger", "logger");
    mod.import_from("read_object", "modules.readwritedata.artifact_io", "read_object");
    mod.import_from("calculate_statistics", "ov_core.tabular_data", "calculate_statistics");
    mod.import_from("PlotText", "ov_core.plotting", "PlotText");
}

}  // namespace

PYBIND11_MODULE(input_shift, m) {
    init(m);
    Module mod(m);
    bind_imports(mod);
    // The class is defined after the imports are bound.
    define_data_drift(mod);
}
