// The classification metric record.
#include <cmath>

#include "score_board_internal.hpp"

#include "pyhost/class_text.hpp"

namespace score_board {

namespace {

py::dict kw(const char* key, py::object value) {
    py::dict d;
    d[key] = std::move(value);
    return d;
}

bool is_a(py::handle obj, py::handle type) {
    return PyObject_IsInstance(obj.ptr(), type.ptr()) == 1;
}

// Multi-label values that arrive as plain arrays become tables named by the class names.
py::object as_label_table(const pyhost::Module& mod, py::object values, py::handle class_names) {
    if (!is_a(values, mod("np").attr("ndarray"))) return values;
    return mod("pd").attr("DataFrame")(values, **kw("columns", py::reinterpret_borrow<py::object>(class_names)));
}

// Per-label probabilities (a list of arrays) become one array with a row per true row and
// a column per label; each label contributes its second column, or all of its values when
// it has only one. An array that arrives label-major (labels x rows) is transposed; one
// that already has a row per true row is kept, even when its column count equals the row
// count.
py::object prepare_probabilities(const pyhost::Module& mod, py::object y_probs, py::ssize_t rows) {
    py::object np = mod("np");
    if (py::isinstance<py::list>(y_probs)) {
        py::list per_label;
        for (py::handle element : y_probs) {
            py::object values = np.attr("asarray")(element);
            py::tuple shape = values.attr("shape");
            if (shape.size() > 0 && shape[shape.size() - 1].cast<py::ssize_t>() > 1)
                values = values[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1)];
            per_label.append(values.attr("flatten")());
        }
        py::object stacked = np.attr("array")(per_label);
        if (py::len(stacked.attr("shape")) == 2) stacked = stacked.attr("T");
        return stacked;
    }
    if (is_a(y_probs, mod("pd").attr("DataFrame"))) return y_probs;
    py::tuple shape = np.attr("shape")(y_probs);
    if (shape.size() == 2 && shape[1].cast<py::ssize_t>() == rows && shape[0].cast<py::ssize_t>() != rows)
        return np.attr("asarray")(y_probs).attr("T");
    return y_probs;
}

// ROC AUC from the positive-class scores: a one-dimensional array of scores or the only
// column of a one-column array as they are, else the second column. A table is replaced by
// its array of values (in `y_probs` itself, which the log loss then reads). Any failure
// gives 0.
py::object roc_auc(const pyhost::Module& mod, py::handle y_test, py::object& y_probs) {
    return pyhost::guard(
        [&]() -> py::object {
            if (is_a(y_probs, mod("pd").attr("DataFrame"))) {
                try {
                    y_probs = y_probs.attr("values");
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_TypeError)) throw;
                    // Labels the scorer cannot take as they are: encode them and score
                    // the whole table.
                    py::object encoder = pyhost::import("sklearn.preprocessing").attr("LabelEncoder")();
                    encoder.attr("fit")(y_test);
                    return metric("roc_auc_score")(encoder.attr("transform")(y_test), y_probs);
                }
            }
            py::tuple shape = mod("np").attr("shape")(y_probs);
            py::object scores = y_probs;
            if (shape.size() == 0 || (shape.size() > 1 && shape[shape.size() - 1].cast<py::ssize_t>() != 1))
                scores = y_probs[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1)];
            return metric("roc_auc_score")(y_test, scores);
        },
        [](const pyhost::Failure&) -> py::object { return py::int_(0); });
}

// The class names as the labels of the log loss, each in the type of the true labels: the
// true or predicted label named by the same text ("1" names the class 1), else, for a class
// the rows do not hold, the name read as a label of the true labels' type. A null object
// when a name cannot be read so: the names then do not tell the labels.
py::object log_loss_labels(const pyhost::Module& mod, py::handle y_test, py::handle y_pred,
                           py::handle class_names) {
    py::object np = mod("np");
    py::object truth = np.attr("asarray")(y_test).attr("ravel")();
    pyhost::ClassTexts seen(truth.attr("tolist")());
    for (py::handle value : np.attr("asarray")(y_pred).attr("ravel")().attr("tolist")()) seen.add(value);
    const std::string kind = py::cast<std::string>(truth.attr("dtype").attr("kind"));
    py::list labels;
    for (py::handle name : class_names) {
        py::object label = seen.find(name);
        if (!label) {
            auto text = pyhost::class_text(name);
            if (!text) return py::object();
            const char* reader = kind == "i" || kind == "u" ? "int" : kind == "f" ? "float" : nullptr;
            if (kind == "b") {
                if (*text != "True" && *text != "False") return py::object();
                label = py::bool_(*text == "True");
            } else if (reader) {
                try {
                    label = pyhost::builtin(reader)(py::str(*text));
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_ValueError)) throw;
                    return py::object();
                }
            } else {
                label = py::reinterpret_borrow<py::object>(name);
            }
        }
        labels.append(label);
    }
    return labels;
}

}  // namespace

py::object classification(const pyhost::Module& mod, pyhost::Call& c) {
    py::object y_pred = c["y_pred"], y_test = c["y_test"], y_probs = c["y_probs"];
    py::object class_names = c["class_names"];
    const int multilabel = PyObject_IsTrue(c["multilabel"].ptr());
    if (multilabel < 0) throw py::error_already_set();
    const bool is_binary = c["is_binary"].is(py::bool_(true));

    py::object acc_score = metric("accuracy_score")(y_test, y_pred);
    log_info(mod, "Predict: Acc score: {} ", acc_score);

    py::object math_coef = py::none();
    py::object cm;
    if (!multilabel) {
        cm = metric("confusion_matrix")(y_test, y_pred);
        log_info(mod, "Predict: Confusion matrix :{} ", cm);
        math_coef = metric("matthews_corrcoef")(y_test, y_pred);
        log_info(mod, "Predict: Matthew's Coeff :{} ", math_coef);
    } else {
        y_test = as_label_table(mod, y_test, class_names);
        y_pred = as_label_table(mod, y_pred, class_names);
        py::dict by_row = kw("axis", py::int_(1));
        cm = metric("confusion_matrix")(y_test.attr("idxmax")(**by_row), y_pred.attr("idxmax")(**by_row));
        log_info(mod, "Predict: Confusion matrix :{} ", cm);
    }

    if (!y_probs.is_none()) y_probs = prepare_probabilities(mod, y_probs, py::len(y_test));

    py::object roc_auc_sc = py::none();
    if (is_binary && !y_probs.is_none()) {
        roc_auc_sc = roc_auc(mod, y_test, y_probs);
        log_info(mod, "Predict: ROC AUC score : {} ", roc_auc_sc);
    }

    py::object f1 = metric("f1_score")(y_test, y_pred, **kw("average", py::str("macro")));
    log_info(mod, "Predict: F1 score : {} ", f1);

    py::object log_loss_error = py::int_(0);
    if (!y_probs.is_none()) {
        try {
            // Known class names are the labels, so that rows lacking a class still give
            // the loss over every class the probabilities are for.
            py::object labels = multilabel || class_names.is_none()
                                    ? py::object()
                                    : log_loss_labels(mod, y_test, y_pred, class_names);
            log_loss_error = labels ? metric("log_loss")(y_test, y_probs, **kw("labels", labels))
                                    : metric("log_loss")(y_test, y_probs);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            log_loss_error = py::int_(0);
        }
        if (std::isnan(as_double(log_loss_error))) log_loss_error = py::int_(0);
    }
    log_info(mod, "Predict: Log loss error: {} ", log_loss_error);

    py::object hamming_loss_error = metric("hamming_loss")(y_test, y_pred);
    log_info(mod, "Predict: Hamming loss : {} ", hamming_loss_error);

    const double log_loss_value = as_double(log_loss_error);
    const double hamming_value = as_double(hamming_loss_error);
    const double overall_loss = scale_loss(mod, 40 * log_loss_value + (40 * hamming_value) / 1000);
    const double model_score = as_double(acc_score);
    double overall_score = (model_score * 80 - overall_loss * 20) / 100;
    if (overall_score < 0) overall_score = 0;

    py::list losses;
    losses.append(loss_entry("Log Loss", log_loss_value));
    losses.append(loss_entry("Hamming Loss", hamming_value));

    py::dict record;
    record["testScore"] = model_score;
    record["losses"] = losses;
    record["matCoeff"] = math_coef;
    record["rocScore"] = roc_auc_sc;
    record["overallScore"] = overall_score;
    record["f1Score"] = f1;
    return record;
}

}  // namespace score_board
