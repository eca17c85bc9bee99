// Feature selectors built from the user interface's options, and the per-column report of
// a fitted selector.
#include "pyhost/pyhost.hpp"
#include "pyhost/quoting.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

// Python's == through PyObject_RichCompareBool, which also counts an object compared with itself
// as equal; a failed comparison (result -1) leaves the Python error pending and rethrows it.
bool equals(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool equals(py::handle a, const char* text) { return equals(a, py::str(text)); }

// Calls the word's own lower(), so a name that is not text fails with Python's attribute error
// before any comparison.
py::object lowered(py::handle word) { return word.attr("lower")(); }

// round(float(num_columns * percentage) / 100), ties to the even integer; at least one
// column is kept.
py::int_ column_count(py::handle num_columns, py::handle percentage) {
    // The product uses Python's number protocol, so ints, floats and numpy numbers mix. For
    // example, 5 columns at 50 give 250, a share of 2.5, which rounds to 2; 7 at 50 gives 3.5,
    // which rounds to 4.
    py::object product = py::reinterpret_steal<py::object>(
        PyNumber_Multiply(num_columns.ptr(), percentage.ptr()));
    if (!product) throw py::error_already_set();
    // A list or text multiplied by an int succeeds as repetition, so the product itself is
    // checked, and anything that is not a number is refused with both argument types named.
    if (!PyNumber_Check(product.ptr()) || PyUnicode_Check(product.ptr()))
        raise(PyExc_TypeError, "num_columns and percentage must be numbers, not " +
                                   pyhost::str(py::type::of(num_columns).attr("__name__")) + " and " +
                                   pyhost::str(py::type::of(percentage).attr("__name__")));
    // Python's round: ties to the even integer, any size, and an error for NaN or infinity.
    const double share = py::float_(product).cast<double>() / 100;
    py::int_ k = py::module_::import("builtins").attr("round")(py::float_(share));
    // A share that rounds to zero still keeps one column; for example, 4 columns at 10 percent
    // give 0.4.
    if (k.equal(py::int_(0))) return py::int_(1);
    return k;
}

// Names are compared after lowering, so "Linear Regression" matches too. Each call builds a new
// estimator, and the seeded ones use random_state 0 so that repeated fits agree.
py::object get_estimator(Call& c) {
    py::object name = c["estimator_name"];
    py::object word = lowered(name);
    py::object ensemble = import("sklearn.ensemble");
    py::object linear = import("sklearn.linear_model");
    if (equals(word, "random forest classification"))
        return ensemble.attr("RandomForestClassifier")(
            **kwargs({{"random_state", py::int_(0)}, {"class_weight", py::str("balanced")},
                      {"n_estimators", py::int_(10)}, {"max_depth", py::int_(3)},
                      {"max_features", py::float_(0.5)}}));
    if (equals(word, "random forest regression"))
        return ensemble.attr("RandomForestRegressor")(
            **kwargs({{"random_state", py::int_(0)}, {"n_estimators", py::int_(10)},
                      {"max_depth", py::int_(3)}, {"max_features", py::float_(0.5)}}));
    if (equals(word, "linear regression")) return linear.attr("LinearRegression")();
    if (equals(word, "logistic regression"))
        return linear.attr("LogisticRegression")(
            **kwargs({{"random_state", py::int_(0)}, {"class_weight", py::str("balanced")}}));
    raise(PyExc_ValueError, "Unknown estimator name: " + pyhost::quote_repr(name));
}

// The score function of a univariate selector; any unlisted word gives mutual_info_classif.
py::object score_function(const Module& mod, py::handle scoring_func) {
    // Matched without lowering, unlike the method and estimator names, so "Chi2" falls through to
    // mutual_info_classif. Each function is fetched from the module attributes set when the module
    // loads.
    for (const char* name : {"chi2", "f_regression", "f_classif", "mutual_info_regression"})
        if (equals(scoring_func, name)) return mod(name);
    return mod("mutual_info_classif");
}

// Scorer names for the cross-validated elimination.
py::str scorer_name(py::handle scoring_func) {
    // Only three shorthands are translated; any other word, such as "accuracy", reaches RFECV
    // lowered but otherwise unchanged as the scoring name.
    py::str word = lowered(scoring_func);
    if (equals(word, "rmse")) return py::str("neg_root_mean_squared_error");
    if (equals(word, "mae")) return py::str("neg_mean_absolute_error");
    if (equals(word, "f1")) return py::str("f1_macro");
    return word;
}

bool without_cross_validation(py::handle cv) {
    // None, 0, 1 and the exact text "none" all select plain RFE; because == is used, True and 1.0
    // also count as 1.
    return cv.is_none() || equals(cv, py::int_(0)) || equals(cv, "none") || equals(cv, py::int_(1));
}

py::object get_feature_selector(const Module& mod, Call& c) {
    py::object method = c["method"];
    // Only the exact text "none" yields no selector. "None" passes this check, matches no branch
    // below once lowered, and ends in the unknown-method error.
    if (equals(method, "none")) return py::none();
    py::object score_func = score_function(mod, c["scoring_func"]);
    py::object word = lowered(method);
    py::object selection = import("sklearn.feature_selection");

    // SelectKBest gets a column count derived from the percentage, while SelectPercentile below
    // takes the percentage itself.
    if (equals(word, "selectkbest"))
        return selection.attr("SelectKBest")(
            **kwargs({{"score_func", score_func}, {"k", column_count(c["num_columns"], c["percentage"])}}));
    if (equals(word, "selectpercentile"))
        return selection.attr("SelectPercentile")(
            **kwargs({{"score_func", score_func}, {"percentile", c["percentage"]}}));
    if (equals(word, "rfe")) {
        // The estimator comes through the module's bound get_estimator, so the same
        // case-insensitive names apply.
        py::object estimator = mod("get_estimator")(c["estimator_name"]);
        py::int_ k = column_count(c["num_columns"], c["percentage"]);
        // The step percentage becomes a fraction rounded to 2 places: the default 1 gives 0.01,
        // and 25 gives 0.25.
        py::object share = py::reinterpret_steal<py::object>(
            PyNumber_TrueDivide(c["step"].ptr(), py::int_(100).ptr()));
        if (!share) throw py::error_already_set();
        py::object step = py::module_::import("builtins").attr("round")(share, 2);
        py::object cv = c["cv"];
        // Without cross-validation, k is the exact number RFE keeps; with it, k is only the floor
        // RFECV may not go below.
        if (without_cross_validation(cv))
            return selection.attr("RFE")(
                **kwargs({{"estimator", estimator}, {"step", step}, {"n_features_to_select", k}}));
        return selection.attr("RFECV")(
            **kwargs({{"estimator", estimator}, {"step", step}, {"min_features_to_select", k},
                      {"cv", cv}, {"scoring", scorer_name(c["scoring_func"])}}));
    }
    raise(PyExc_ValueError, "Unknown feature selection method: " + pyhost::quote_repr(method));
}

// Elimination ranks as scores: the negated ranks scaled to 0..1 (rank 1 scores 1.0),
// rounded to 2 places.
py::object rank_scores(py::handle ranking) {
    // Ranks are negated so that rank 1 is largest, made one column because MinMaxScaler needs 2-D
    // input, then taken back as 1-D: ranks [1, 2, 3] become [-1, -2, -3] and scale to [1.0, 0.5,
    // 0.0].
    py::object np = import("numpy");
    py::object column = (-np.attr("asarray")(ranking)).attr("reshape")(-1, 1);
    py::object scaler = import("sklearn.preprocessing").attr("MinMaxScaler")();
    py::object scaled = scaler.attr("fit_transform")(column)[py::make_tuple(
        py::slice(py::none(), py::none(), py::none()), 0)];
    return np.attr("round")(scaled, 2);
}

py::object get_selection_results(Call& c) {
    py::object selector = c["selector"], prior_column_names = c["prior_column_names"];
    py::object support = selector.attr("get_support")();

    py::list column_names;
    // zip stops at the shorter input, so names beyond the end of the support mask are never kept.
    py::object zipped = py::module_::import("builtins").attr("zip")(prior_column_names, support);
    for (py::handle pair : zipped) {
        py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
        if (PyObject_IsTrue(p[1].ptr()) == 1) column_names.append(p[0]);
    }

    py::object scores = py::none();
    // Univariate selectors carry scores_ and elimination selectors carry ranking_, which is turned
    // into 0..1 scores; scores_ is preferred when both exist.
    if (py::hasattr(selector, "scores_"))
        scores = selector.attr("scores_");
    else if (py::hasattr(selector, "ranking_"))
        scores = rank_scores(selector.attr("ranking_"));

    py::object scoring_method = py::none();
    py::dict params = selector.attr("get_params")();
    // RFE and RFECV have no score_func parameter, so scoring_method stays None for them; otherwise
    // it is the function's name, such as "chi2".
    if (params.contains("score_func")) scoring_method = params["score_func"].attr("__name__");

    py::list result;
    py::ssize_t i = 0;
    for (py::handle name : prior_column_names) {
        // Checked inside the loop, so with no prior column names, a selector lacking both
        // attributes still returns an empty report instead of raising.
        if (scores.is_none())
            raise(PyExc_ValueError, "The selector " + pyhost::str(py::type::of(selector).attr("__name__")) +
                                        " has neither scores nor a ranking");
        py::dict entry;
        entry["colName"] = name;
        // Membership is by name, so a repeated prior name is marked selected at every position
        // once any copy of it was kept; scores still go by position.
        entry["isSelected"] = py::bool_(column_names.contains(name));
        entry["score"] = scores[py::int_(i++)];
        result.append(entry);
    }

    py::dict report;
    report["column_names"] = column_names;
    report["scoring_method"] = scoring_method;
    report["result"] = result;
    return report;
}

void define_feature_selector(const Module& mod) {
    ClassBuilder cls(mod, "FeatureSelector", {},
                     "Builds feature selectors and reports what a fitted one chose.");
    cls.def("__init__", {arg("self"), arg("logger")}, [](Call& c) -> py::object {
        c.self().attr("logger") = c["logger"];
        c["logger"].attr("info")("FeatureSelector: Feature selection initialized");
        return py::none();
    });
    // Static, so Python calls it on the class without an instance; the default percentage 50 and
    // step 1 feed column_count and the step fraction above.
    cls.def_static("get_feature_selector",
                   {arg("num_columns"), arg("method", py::str("none")), arg("percentage", py::int_(50)),
                    arg("scoring_func", py::str("chi2")), arg("step", py::int_(1)),
                    arg("cv", py::none()), arg("estimator_name", py::str("random forest classification"))},
                   [mod](Call& c) { return get_feature_selector(mod, c); },
                   "A new, unfitted selector for the options, or None for the method \"none\".");
    cls.def("get_selection_results", {arg("self"), arg("selector"), arg("prior_column_names")},
            [](Call& c) { return get_selection_results(c); },
            "The names a fitted selector keeps, its score function and a score per column.");
    cls.build();
}

}  // namespace

PYBIND11_MODULE(column_pick, m) {
    init(m);
    Module mod(m);
    // The five score functions become module attributes under the names that score_function looks
    // up through mod.
    for (const char* name : {"chi2", "f_regression", "f_classif", "mutual_info_regression",
                             "mutual_info_classif"})
        mod.import_from(name, "sklearn.feature_selection", name);
    mod.def("get_estimator", {arg("estimator_name")}, get_estimator,
            "A new, unfitted estimator for the name (case-insensitive).");
    define_feature_selector(mod);
}
