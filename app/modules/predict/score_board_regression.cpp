// The regression metric record.
#include <cmath>

#include "score_board_internal.hpp"

namespace score_board {

namespace {

// Column count of a frame, else the length of the first row.
py::ssize_t predictor_count(py::handle X_test) {
    // An input with `columns` counts its columns; any other input is measured by the length of its
    // first row.
    if (py::hasattr(X_test, "columns")) return py::len(X_test.attr("columns"));
    return py::len(X_test[py::int_(0)]);
}

}  // namespace

py::object regression(const pyhost::Module& mod, pyhost::Call& c) {
    py::object X_test = c["X_test"], y_pred = c["y_pred"], y_test = c["y_test"];

    double r_sq = std::fabs(as_double(metric("r2_score")(y_test, y_pred)));
    log_info(mod, "R square : {} ", py::float_(r_sq));
    // R² never exceeds 1, so only a fit far worse than the mean gets here after fabs, e.g. -2.5
    // becomes 2.5; it is logged as 2.5 and then stored as 0.
    if (r_sq > 1) r_sq = 0;

    const double no_of_predictors = static_cast<double>(predictor_count(X_test));
    const double n = static_cast<double>(py::len(y_pred));
    double adjusted_r2 = 0;
    // Adjusted R² needs more samples than predictors plus one, e.g. n=50, p=4, r_sq=0.8 gives 1 -
    // 0.2*49/45 ≈ 0.782; fewer samples leave it at 0.
    if (n - no_of_predictors - 1 > 0)
        adjusted_r2 = 1 - ((1 - r_sq) * (n - 1)) / (n - no_of_predictors - 1);
    log_info(mod, "Adjusted R square : {} ", py::float_(adjusted_r2));

    py::object mae = metric("mean_absolute_error")(y_test, y_pred);
    log_info(mod, "Predict: Mean abs Error :{} ", mae);
    py::object mse = metric("mean_squared_error")(y_test, y_pred);
    log_info(mod, "Predict: Mean Squared Error :{} ", mse);
    const double mean_abs_err = as_double(mae), mean_sq_err = as_double(mse);
    const double root_mean_sq_err = std::sqrt(mean_sq_err);
    log_info(mod, "Predict: Root Mean Squared Error :{} ", py::float_(root_mean_sq_err));
    py::object median_abs_err = metric("median_absolute_error")(y_test, y_pred);
    log_info(mod, "Predict: Median absolute error :{} ", median_abs_err);

    // Undefined for negative values; such data report 1.
    py::object mean_sq_log_err = pyhost::guard(
        [&]() -> py::object { return metric("mean_squared_log_error")(y_test, y_pred); },
        [](const pyhost::Failure&) -> py::object { return py::int_(1); });
    log_info(mod, "Predict: Mean sq loss error :{} ", mean_sq_log_err);

    py::dict uniform;
    uniform["multioutput"] = "uniform_average";
    double expl_var_score = as_double(metric("explained_variance_score")(y_test, y_pred, **uniform));
    // Floored at -1 before it is averaged into the test score and written to the record.
    if (expl_var_score < -1) expl_var_score = -1;
    log_info(mod, "Predict: Explained variance score : {} ", py::float_(expl_var_score));

    // Forty percent of the mean absolute error goes through the shared loss ladder, e.g. MAE 20
    // gives 8, which scale_loss divides by 10 to 0.8.
    const double overall_loss = scale_loss(mod, mean_abs_err * 0.4);

    double dev_score = (expl_var_score + r_sq) * 0.5;
    // The rounded value decides, e.g. 0.004 rounds to 0 and the score is zeroed; otherwise the
    // unrounded value is kept.
    if (round2(dev_score) <= 0) dev_score = 0;

    // Test score weighted 80 against scaled loss 20, e.g. dev 0.8 and loss 0.8 give (64 - 16)/100
    // = 0.48; a negative result becomes 0.
    double overall_score = (dev_score * 80 - overall_loss * 20) / 100;
    if (overall_score < 0) overall_score = 0;

    py::list losses;
    // finite turns NaN into 0 and infinities into the extreme finite doubles before loss_entry
    // rounds them.
    losses.append(loss_entry("Mean Square Error", finite(mean_sq_err)));
    losses.append(loss_entry("Mean Absolute Error", finite(mean_abs_err)));
    losses.append(loss_entry("Root Mean Square Error", finite(root_mean_sq_err)));
    losses.append(loss_entry("Median Square Error", finite(as_double(median_abs_err))));
    losses.append(loss_entry("Mean Square Log Error", finite(as_double(mean_sq_log_err))));

    py::dict record;
    // The top-level scores pass through finite but, unlike the loss values, are not rounded.
    record["testScore"] = finite(dev_score);
    record["losses"] = losses;
    record["rSquared"] = finite(r_sq);
    record["adjustedRsq"] = finite(adjusted_r2);
    record["overallScore"] = finite(overall_score);
    record["varianceIFactor"] = finite(expl_var_score);
    return record;
}

}  // namespace score_board
