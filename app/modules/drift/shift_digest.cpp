// Drift reports for the host: concept drift, data drift, their summary and the report of
// one feature, as plain records with chart data.
#include "shift_digest_internal.hpp"
#include "pyhost/quoting.hpp"

#include <string>

namespace py = pybind11;
using namespace pyhost;

namespace shift_digest {

py::object read_stored(const Module& mod, py::handle path) {
    // The reader reports failure as None or as a text; a text becomes the detail of the
    // ValueError, while None gives the quoted path alone.
    py::object stored = mod("read_object")(path);
    if (stored.is_none() || py::isinstance<py::str>(stored)) {
        std::string text = "Could not read the stored object at " + pyhost::quote_repr(path, pyhost::kQuoteLimit);
        if (!stored.is_none()) text += ": " + py::cast<std::string>(stored);
        raise(PyExc_ValueError, text);
    }
    return stored;
}

py::object incoming_copy(const Module& mod, py::handle incoming) {
    // A text is a stored-object path; a frame is copied so later steps that rename or drop its
    // data leave the caller's frame as it was.
    if (py::isinstance<py::str>(incoming)) return read_stored(mod, incoming);
    return incoming.attr("copy")();
}

py::object split_rows(py::handle frame, py::handle indexes, const char* part) {
    // The indexes map each part name to row labels, so the rows are chosen by label, not position,
    // and the copy detaches them from the stored frame.
    return frame.attr("loc")[indexes[py::str(part)]].attr("copy")();
}

py::dict numeric_entry(py::handle name, py::handle result) {
    // The result must hold "status"; a failed one keeps its message and gets no metric value.
    const bool failed = py::object(result[py::str("status")]).equal(py::str("fail"));
    py::dict entry;
    entry["colName"] = name;
    entry["status"] = result[py::str("status")];
    entry["message"] = failed ? py::object(result[py::str("message")]) : py::object(py::none());
    if (failed) {
        entry["metricValue"] = py::none();
    } else {
        py::object value = result[py::str("drift_value")];
        // A list drift value is reported by its length: [3, 7, 9] becomes metricValue 3.
        entry["metricValue"] = py::isinstance<py::list>(value) ? py::int_(py::len(value)) : value;
    }
    entry["hasDrifted"] = optional_key(result, "has_drifted");
    return entry;
}

py::object optional_key(py::handle settings, const char* key) {
    // Works on any object with `get`, giving None when the key is absent.
    return settings.attr("get")(key);
}

}  // namespace shift_digest

namespace {

void define_drift_report(const Module& mod) {
    using namespace shift_digest;
    ClassBuilder cls(mod, "DriftReportV2", {},
                     "Drift reports of one deployed model: the paths of its stored model, task "
                     "pipeline and split indexes, and the task's column roles.");
    cls.def("__init__",
            {arg("self"), arg("model_path"), arg("algo_type"), arg("pipeline_path"), arg("indexes_path"),
             arg("dep_variable"), arg("indep_variable"), arg("is_multilabel"), arg("eda_summary"),
             arg("execute_pretraining_transformer", py::bool_(false))},
            [mod](Call& c) -> py::object {
                py::object self = c.self();
                // The first five arguments are stored as given, before the schema rows are
                // checked, so a bad row leaves those set and the rest unset.
                for (const char* name : {"model_path", "algo_type", "pipeline_path", "indexes_path", "dep_variable"})
                    py::setattr(self, name, c[name]);
                py::list names;
                py::object mapping = import("collections.abc").attr("Mapping");
                for (py::handle row : c["indep_variable"]) {
                    // Each independent-variable row must be a mapping or a pandas Series; the
                    // first that is neither raises TypeError quoting the row and its type.
                    if (!py::isinstance(row, mapping) && !py::isinstance(row, mod("pd").attr("Series")))
                        raise(PyExc_TypeError, "indep_variable: schema rows (maps with `colName`) are expected, got " +
                                                   pyhost::quote_repr(row) + " (" +
                                                   py::cast<std::string>(py::type::of(row).attr("__name__")) + ")");
                    names.append(row[py::str("colName")]);
                }
                // Only the row names are kept, so `indep_variable` on the object is a list of
                // column names, not schema rows.
                self.attr("indep_variable") = names;
                for (const char* name : {"is_multilabel", "eda_summary", "execute_pretraining_transformer"})
                    py::setattr(self, name, c[name]);
                return py::none();
            });
    cls.def("compute_target_shift",
            {arg("self"), arg("target_shift_obj"), arg("baseline_schema"), arg("incoming_schema"),
             arg("baseline_filepath"), arg("incoming_filepath"), arg("class_names", py::none())},
            [mod](Call& c) { return compute_target_shift(mod, c); },
            "Concept-drift report: performance comparison chart, target distribution, and the "
            "distribution of the incoming predictions against the hold-out targets, as chosen "
            "by the settings.");
    cls.def("compute_input_shift",
            {arg("self"), arg("input_shift_obj"), arg("baseline_schema"), arg("incoming_schema"),
             arg("baseline_filepath"), arg("incoming_filepath"), arg("features_to_monitor", py::none())},
            [mod](Call& c) { return compute_input_shift(mod, c); },
            "Data-drift report of the numeric, categorical and text features of the training "
            "rows against the incoming rows, with the incoming shape.");
    // Static: the summary needs no stored paths or column roles.
    cls.def_static("formulate_metric_summary", {arg("metric_name"), arg("metric_values"), arg("incoming_shape")},
                   [mod](Call& c) { return formulate_metric_summary(mod, c); },
                   "One family's summary: the metric name and the share of drifted features (or "
                   "of drifted incoming rows for \"std\").");
    cls.def("compute_summary",
            {arg("self"), arg("baseline_schema"), arg("incoming_schema"), arg("baseline_data"),
             arg("incoming_data"), arg("input_shift", py::none())},
            [mod](Call& c) { return compute_summary(mod, c); },
            "Features missing from or extra in the incoming data and, given a data-drift "
            "report, one summary per feature family.");
    cls.def("compile_feature_report",
            {arg("self"), arg("baseline_schema"), arg("incoming_schema"), arg("baseline_data"),
             arg("incoming_data"), arg("feature_name")},
            [mod](Call& c) { return compile_feature_report(mod, c); },
            "Statistics of one feature on the training rows and the incoming rows, with the "
            "chart its data type calls for.");
    // All definitions are registered before `build`.
    cls.build();
}

void bind_imports(const Module& mod) {
    const std::string name = mod.name();
    // The package is the module name without its last dotted part, e.g.
    // "app.modules.drift.shift_digest" gives "app.modules.drift"; a name without a dot is kept
    // whole.
    const std::string package = name.substr(0, name.rfind('.'));
    mod.import("pd", "pandas");
    mod.import_from("logger", "modules.logger.logger", "logger");
    mod.import_from("read_object", "modules.readwritedata.artifact_io", "read_object");
    mod.import_from("ConceptDriftV2", (package + ".target_shift").c_str(), "ConceptDriftV2");
    mod.import_from("DataDriftV2", (package + ".input_shift").c_str(), "DataDriftV2");
    mod.import_from("PlotDistributionV2", (package + ".plots").c_str(), "PlotDistributionV2");
    mod.import_from("Bar", "ov_core.plotting", "Bar");
    mod.import_from("PlotText", "ov_core.plotting", "PlotText");
}

}  // namespace

PYBIND11_MODULE(shift_digest, m) {
    init(m);
    Module mod(m);
    // Imports are bound before the class is defined, so the names the methods look up through
    // `mod` exist and a missing dependency fails the module import.
    bind_imports(mod);
    define_drift_report(mod);
}
