// Regression, classification and clustering metric records with the overall score.
#include "score_board_internal.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

// The module binds numpy, pandas and the platform's shared logger when it loads; the
// scikit-learn metrics are looked up inside each call.
void bind_globals(const Module& mod) {
    mod.import("np", "numpy");
    mod.import("pd", "pandas");
    mod.import_from("logger", "modules.logger.logger", "logger");
}

}  // namespace

PYBIND11_MODULE(score_board, m) {
    init(m);
    Module mod(m);
    bind_globals(mod);

    mod.def("regression_performance_metrics", {arg("X_test"), arg("y_pred"), arg("y_test")},
            [mod](Call& c) { return score_board::regression(mod, c); },
            "Scores regression predictions against the true values: R squared, adjusted R "
            "squared, five losses, explained variance and the overall score.");

    mod.def("classification_performance_metrics",
            {arg("y_pred"), arg("y_test"), arg("multilabel"), arg("is_binary"),
             arg("y_probs", py::none()), arg("class_names", py::none())},
            [mod](Call& c) { return score_board::classification(mod, c); },
            "Scores predicted class labels against the true ones: accuracy, log and Hamming "
            "losses, Matthews coefficient, ROC AUC, macro F1 and the overall score.");

    mod.def("clustering_performance_metrics", {arg("x_train"), arg("labels")},
            [mod](Call& c) { return score_board::clustering(mod, c); },
            "Silhouette, Davies-Bouldin and Calinski-Harabasz scores of a clustering, or "
            "\"Not supported\" for fewer than two clusters.");
}
