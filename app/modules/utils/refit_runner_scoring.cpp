// Second stage of a run: the refitted model predicts the hold-out rows, which are scored
// with the regression or classification metrics and shown as a two-column HTML table.
#include "refit_runner_internal.hpp"

#include "pyhost/host_maps.hpp"

namespace refit_runner {

using namespace pyhost;

namespace {

// Converts to a Python float before rounding, so a numpy scalar such as 0.8567 comes back as the
// plain float 0.86.
py::float_ round2(py::handle value) {
    return py::float_(builtin("round")(builtin("float")(value), 2));
}

// The metric record's losses as a frame indexed by "name", then one row per extra label.
py::object metrics_table(const Module& mod, py::handle record,
                         std::initializer_list<std::pair<const char*, const char*>> rows) {
    // The record's "losses" entry has to be a sequence of (name, value) pairs, one per row of the
    // two named columns.
    py::object table = mod("pd").attr("DataFrame")(record[py::str("losses")], py::arg("columns") =
                                                       py::make_tuple("name", "value"));
    // With "name" as the index, each assignment through `loc` below adds a row when the label is
    // new and overwrites the row when a loss already has that name.
    table = table.attr("set_index")("name");
    py::object loc = table.attr("loc");
    for (const auto& [label, key] : rows) loc[py::str(label)] = record[py::str(key)];
    // Turns the index back into the "name" column, so the HTML table shows both columns even
    // though it is written without an index.
    table.attr("reset_index")(py::arg("inplace") = true);
    return table;
}

}  // namespace

// Needs `run.model`, `run.prepped_dict` with "X_holdout" and "y_holdout", and
// `run.inverse_log_value` to be set beforehand. It fills `run.y_pred`, `run.performance_metrics`
// and `run.html_string`.
void score_holdout(const Module& mod, py::handle self, Run& run) {
    py::object predictor = kw_call(mod("PerformPrediction"),
                                   kwargs({{"logger", self.attr("logger")},
                                           {"task_pipeline_filepath", self.attr("pipeline")},
                                           {"algo_type", self.attr("algo_type")},
                                           {"target_name", self.attr("dependent_feature")}}));
    py::dict predict_kw = kwargs({{"model_path", self.attr("model_filepath")},
                                  {"model", run.model},
                                  {"class_names", self.attr("class_names")},
                                  {"is_multilabel", self.attr("is_multilabel")}});
    py::object result = predictor.attr("predict")(
        run.prepped_dict[py::str("X_holdout")].attr("copy")(), **predict_kw);
    // A None result from predict is the predictor's failure, so it becomes an exception here
    // rather than being scored.
    if (result.is_none())
        raise(builtin("RuntimeError"), "The refitted model could not predict the hold-out rows.");

    py::object y_probs = result[py::str("probabilities")];
    py::object y_pred = result[py::str("predictions")];
    py::object y_holdout_mapped;
    // Maps both the predictions and the hold-out targets back with exp(x) - inverse_log_value.
    // With a value of 1, a prediction of 0 becomes exp(0) - 1 = 0, and a prediction of 2 becomes
    // about 6.389.
    if (!run.inverse_log_value.is_none()) {
        py::object exp = mod("np").attr("exp");
        y_pred = exp(y_pred) - run.inverse_log_value;
        y_holdout_mapped = exp(run.prepped_dict[py::str("y_holdout")]) - run.inverse_log_value;
    } else {
        y_holdout_mapped = run.prepped_dict[py::str("y_holdout")];
    }
    run.y_pred = y_pred;

    py::object table;
    // The classification metrics compare against the unmapped "y_holdout". `y_holdout_mapped` is
    // used only on the regression path.
    if (equals(self.attr("algo_type"), py::str("classification"))) {
        py::str holdout_key("y_holdout");
        py::dict micro = kwargs({{"pos_label", py::str("positive")}, {"average", py::str("micro")}});
        // scikit-learn notes on every call that pos_label plays no part under micro averaging;
        // the retraining asks for exactly that, so the note is ignored for these two calls only.
        const char* pos_label_note = "Note that pos_label";
        py::object precision = ignoring_warning(pos_label_note, builtin("UserWarning"), [&] {
            return mod("precision_score")(run.prepped_dict[holdout_key], y_pred, **micro);
        });
        py::object recall = ignoring_warning(pos_label_note, builtin("UserWarning"), [&] {
            return mod("recall_score")(run.prepped_dict[holdout_key], y_pred, **micro);
        });
        py::object accuracy = mod("accuracy_score")(run.prepped_dict[holdout_key], y_pred);
        // A task is binary only with exactly two class names and no multilabel flag. For example,
        // ["no", "yes"] with `is_multilabel` false is binary.
        const bool is_binary =
            py::len(self.attr("class_names")) == 2 && !truthy(self.attr("is_multilabel"));
        py::object record = mod("classification_performance_metrics")(
            y_pred, run.prepped_dict[holdout_key], self.attr("is_multilabel"), py::bool_(is_binary),
            py::arg("y_probs") = y_probs, py::arg("class_names") = self.attr("class_names"));
        // The rounded precision, recall and accuracy replace anything the metrics record already
        // held under those keys.
        record["precision"] = round2(precision);
        record["recall"] = round2(recall);
        record["accuracy"] = round2(accuracy);
        run.performance_metrics = record;
        // The table is the record's losses followed by these six rows. Each key on the right must
        // be present in the record, or the lookup fails.
        table = metrics_table(mod, record,
                              {{"accuracy", "accuracy"},
                               {"precision", "precision"},
                               {"recall", "recall"},
                               {"f1Score", "f1Score"},
                               {"ROC-AUC Score", "rocScore"},
                               {"Mathew's Coeff.", "matCoeff"}});
    } else {
        // Regression is scored on the mapped targets and predictions, so both are on the scale the
        // targets had before any log.
        py::object record = mod("regression_performance_metrics")(
            run.prepped_dict[py::str("X_holdout")], y_pred, y_holdout_mapped);
        run.performance_metrics = record;
        table = metrics_table(mod, record,
                              {{"R-squared", "rSquared"}, {"Adjusted R-squared", "adjustedRsq"}});
    }
    run.html_string = table.attr("to_html")(py::arg("index") = false);
}

}  // namespace refit_runner
