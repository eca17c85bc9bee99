// One performance metric of the stored model on the baseline hold-out rows and on the
// incoming rows, side by side.
#include "target_shift_internal.hpp"

#include "class_flags.hpp"
#include "pyhost/class_text.hpp"
#include "pyhost/quoting.hpp"

#include <cmath>
#include <string>
#include <tuple>

namespace target_shift {

using namespace pyhost;

namespace {

// One side of the comparison: the rows to predict and their targets (a series, or for a
// multi-label task one flag column per class), then the prediction map.
struct Side {
    py::object frame;
    py::object targets;
    py::object predictions;
    py::object probabilities;
};

py::object not_null(py::handle values) { return values.attr("notnull")(); }

bool is_frame_with_rows(const Module& mod, py::handle value) {
    return py::isinstance(value, mod("pd").attr("DataFrame")) && py::len(value) > 0;
}

// Rows the transformation dropped leave the side; the predictions take the labels of the
// rows that remain, and the targets follow the predictions by label.
void align(Side& side, py::handle prediction_map, py::handle dropped) {
    if (!dropped.is_none() && py::len(dropped) > 0) {
        py::object kept = side.frame.attr("index").attr("isin")(dropped).attr("__invert__")();
        side.frame = side.frame[kept];
    }
    side.predictions = prediction_map[py::str("predictions")];
    side.probabilities = prediction_map[py::str("probabilities")];
    side.predictions.attr("index") = side.frame.attr("index");
    side.targets = side.targets.attr("loc")[side.predictions.attr("index")];
}

// The metric's value on one side (the word is one that applies, see metric_applies).
py::object score(const Module& mod, const std::string& word, const Side& side, py::handle class_names,
                 bool multilabel) {
    py::object metrics = mod("metrics");
    py::object targets = side.targets;
    if (multilabel) {
        // Flags follow the prediction table's class columns, by name.
        targets = targets[side.predictions.attr("columns")].attr("astype")("int64");
    }
    auto value = [&](const char* function, py::dict kw) -> double {
        return py::cast<double>(kw_call(metrics.attr(function), kw));
    };
    py::dict kw = kwargs({{"y_true", targets}, {"y_pred", side.predictions}});
    if (word == "accuracy") return py::float_(value("accuracy_score", kw) * 100);
    if (word == "roc") {
        // The two-class score is the probability of the greater class, the last of the
        // sorted class columns.
        py::object last = side.probabilities.attr("iloc")[py::make_tuple(
            py::slice(py::none(), py::none(), py::none()), -1)];
        py::dict roc = kwargs({{"y_true", targets}, {"y_score", last.attr("to_numpy")()},
                               {"average", py::str("macro")}});
        return py::float_(value("roc_auc_score", roc) * 100);
    }
    if (word == "f1_score") {
        kw["average"] = "macro";
        return py::float_(value("f1_score", kw) * 100);
    }
    if (word == "log_loss_error") {
        py::dict loss = kwargs({{"y_true", targets}, {"y_pred", side.probabilities.attr("to_numpy")()}});
        if (!multilabel && !class_names.is_none()) loss["labels"] = class_names;
        return py::float_(value("log_loss", loss));
    }
    if (word == "r2") return py::float_(value("r2_score", kw) * 100);
    if (word == "mae") return py::float_(value("mean_absolute_error", kw));
    if (word == "mse") return py::float_(value("mean_squared_error", kw));
    return mod("np").attr("sqrt")(value("mean_squared_error", kw));
}

bool metric_applies(const std::string& word, bool multilabel, py::handle class_names, bool has_probabilities) {
    if (word == "roc") return !multilabel && !class_names.is_none() && py::len(class_names) == 2 && has_probabilities;
    if (word == "log_loss_error") return has_probabilities;
    for (const char* known : {"accuracy", "f1_score", "r2", "mae", "mse", "rmse"})
        if (word == known) return true;
    return false;
}

}  // namespace

py::object performance_evaluation(const Module& mod, Call& c) {
    py::object self = c.self();
    py::object holdout_y = c["holdout_y"], serving = c["serving_data"];
    py::object dep = self.attr("dep_variable");
    const bool multilabel = truthy(self.attr("is_multilabel"));
    py::list indep = builtin("sorted")(self.attr("indep_variable"));

    serving.attr("columns") = mod("DataFrameSchema").attr("normalize_column_names")(serving.attr("columns"));
    py::list incoming_columns = serving.attr("columns").attr("tolist")();
    if (!incoming_columns.contains(dep)) return py::dict();

    Side holdout, incoming;
    incoming.frame = serving[not_null(serving[dep])];
    holdout.frame = c["holdout_df"][indep];
    holdout.frame = holdout.frame[not_null(holdout_y)];
    holdout_y.attr("dropna")(py::arg("inplace") = true);
    holdout.targets = holdout_y;
    incoming.frame = incoming.frame[not_null(incoming.frame[dep])];
    incoming.targets = incoming.frame[dep].attr("dropna")();

    if (multilabel) {
        py::object names = c["class_names"];
        py::object frame_type = mod("pd").attr("DataFrame");
        holdout.targets = drift_flags::class_flags(frame_type, holdout.targets, names, holdout.frame.attr("index"));
        incoming.targets = drift_flags::class_flags(frame_type, incoming.targets, names, incoming.frame.attr("index"));
    }

    py::object class_names = py::none();
    if (py::str(self.attr("algo_type")).attr("lower")().equal(py::str("classification"))) {
        py::object values = multilabel ? holdout.targets.attr("columns").attr("tolist")()
                                       : holdout.targets.attr("unique")().attr("tolist")();
        class_names = builtin("sorted")(values);
    }

    // Incoming targets take the model's classes by the text that names them ("1" and 1.0
    // are the class 1 of a model trained on integers); a value that names no class is
    // scored as it is.
    if (!multilabel && !class_names.is_none()) {
        py::list matched = as_classes(incoming.targets.attr("tolist")(), ClassTexts(class_names));
        incoming.targets = mod("pd").attr("Series")(
            matched, **kwargs({{"index", incoming.targets.attr("index")}, {"name", incoming.targets.attr("name")}}));
    }

    py::object predict = self.attr("transform_and_predict");
    py::object holdout_outcome = predict(holdout.frame, class_names);
    py::object incoming_outcome = predict(incoming.frame, class_names);
    if (py::isinstance<py::str>(holdout_outcome) || py::isinstance<py::str>(incoming_outcome)) return py::dict();

    for (auto [side, outcome] : {std::pair{&holdout, &holdout_outcome}, std::pair{&incoming, &incoming_outcome}}) {
        py::tuple pair = *outcome;
        align(*side, pair[0], pair[1]);
    }

    py::object metric = c["metric"].attr("lower")();
    std::string word = py::cast<std::string>(metric);
    const bool has_probabilities = is_frame_with_rows(mod, holdout.probabilities);
    if (!metric_applies(word, multilabel, class_names, has_probabilities)) {
        mod("logger").attr("warning")("Concept drift: the metric " + pyhost::quote_repr(c["metric"]) +
                                      " cannot be computed for this task; no comparison is made.");
        return py::dict();
    }
    py::object round = builtin("round");
    // A metric the rows of a side do not admit (one class for the ROC AUC, too few rows for
    // R2, targets of another type than the predictions ...) gives no comparison; the reason
    // goes to the log, and the caller's report goes on without the comparison.
    py::object before, after;
    for (auto [value, side, name] : {std::tuple{&before, &holdout, "hold-out"}, std::tuple{&after, &incoming, "incoming"}}) {
        std::string reason;
        guard(
            [&]() -> py::object {
                *value = score(mod, word, *side, class_names, multilabel);
                if (std::isnan(py::cast<double>(*value))) reason = "it is not defined for these rows";
                return py::none();
            },
            [&](const Failure& f) -> py::object {
                reason = f.brief();
                if (reason.empty()) reason = py::cast<std::string>(f.type.attr("__name__"));
                return py::none();
            });
        if (!reason.empty()) {
            mod("logger").attr("warning")("Concept drift: the metric " + pyhost::quote_repr(c["metric"]) +
                                          " cannot be computed on the " + name + " rows (" + reason +
                                          "); no comparison is made.");
            return py::dict();
        }
    }
    py::list values, labels;
    values.append(round(py::float_(before), 2));
    values.append(round(py::float_(after), 2));
    labels.append("Holdout from baseline");
    labels.append("Incoming");
    return mod("pd").attr("Series")(values, py::arg("index") = labels);
}

}  // namespace target_shift
