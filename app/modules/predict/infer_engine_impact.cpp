// Feature impact: permutation importance folded onto source features, and the share of
// predictions of one class over the bins or categories of one feature.
#include "infer_engine_internal.hpp"

#include "pyhost/task_rows.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace infer_engine {

namespace {

// The source feature of a prepared column: the text before its first "___".
py::object source_feature(py::handle name) {
    if (!py::isinstance<py::str>(name)) return py::reinterpret_borrow<py::object>(name);
    return py::str(name).attr("split")("___", 1)[py::int_(0)];
}

py::object xgboost_models() {
    py::object xgboost = import("xgboost");
    return py::make_tuple(xgboost.attr("XGBClassifier"), xgboost.attr("XGBRegressor"));
}

// The prepared rows of the chosen labels: the development rows of `x_rest`, or, for a task
// without a development part, the training rows of `x_train` (by label when it carries the
// training labels, else in stored order).
py::object prepared_rows(py::handle transformed, py::handle labels, bool development) {
    if (development) return transformed["x_rest"].attr("loc")[labels];
    py::object rows = transformed["x_train"];
    py::object wanted = import("pandas").attr("Index")(labels);
    if (truthy(wanted.attr("isin")(rows.attr("index")).attr("all")())) return rows.attr("loc")[labels];
    if (py::len(rows) != py::len(wanted))
        raise(PyExc_KeyError, "The training rows do not match the training labels of the split.");
    return rows;
}

// h * 100 // n per group, 0 for a group without rows.
py::object percent_hits(const Module& mod, py::handle hits, py::handle key) {
    py::object np = mod("np");
    py::object groups = hits.attr("groupby")(key);
    py::object h = groups.attr("sum")().attr("astype")("int64");
    py::object n = groups.attr("size")().attr("astype")("int64");
    py::object values = np.attr("where")(n.attr("__gt__")(0),
                                         h.attr("__mul__")(100).attr("__floordiv__")(n.attr("clip")(py::arg("lower") = 1)),
                                         0);
    return mod("pd").attr("Series")(values, py::arg("index") = h.attr("index"), py::arg("name") = "prediction_%");
}

}  // namespace

py::object get_feature_impact(const Module& mod, Call& c) {
    require_text_or_none(c["scoring"], "scoring");
    py::object permutation_importance = import("sklearn.inspection").attr("permutation_importance");
    py::tuple xgb = xgboost_models();
    py::object target_regressor = import("sklearn.compose").attr("TransformedTargetRegressor");

    py::object estimator = c["estimator"];
    py::object x_data = c["x_data"];
    bool bare = py::isinstance(estimator, xgb[0]) || py::isinstance(estimator, xgb[1]) ||
                (py::isinstance(estimator, target_regressor) &&
                 py::isinstance(estimator.attr("regressor"), xgb[1]));
    // A model fitted on a frame reads the columns by name, in the order it was fitted on; any
    // other model reads them by position, and training fitted it on the columns in ascending
    // order of name (the order prediction hands it), whatever order the caller's frame has.
    py::object named = named_model_input(estimator, x_data);
    py::object shown = named ? named : in_name_order(x_data);
    py::object X = bare && !named ? py::object(shown.attr("values")) : shown;
    py::object result = permutation_importance(estimator, X, c["y_data"], py::arg("scoring") = c["scoring"],
                                               py::arg("n_repeats") = c["iterations"],
                                               py::arg("random_state") = 0);

    py::object pd = mod("pd");
    py::list sources;
    for (py::handle name : shown.attr("columns")) sources.append(source_feature(name));
    py::dict columns;
    columns["colName"] = sources;
    columns["impact"] = mod("np").attr("asarray")(result.attr("importances_mean"), py::arg("dtype") = "float64");
    py::object table = pd.attr("DataFrame")(columns);
    table["impact"] = table["impact"].attr("clip")(py::arg("lower") = 0.0);
    py::object total = table["impact"].attr("sum")();
    py::object impact = table.attr("groupby")("colName")["impact"].attr("mean")();
    impact = impact.attr("__truediv__")(total).attr("__mul__")(100).attr("fillna")(0);
    return impact.attr("reset_index")();
}

py::object feature_impact_distribution(const Module& mod, Call& c) {
    py::object read_object = mod("read_object");
    bool unreadable = false;
    py::object model = guard([&]() -> py::object { return read_object(c["model_filepath"]); },
                             [&](const Failure&) -> py::object {
                                 unreadable = true;
                                 return py::none();
                             });
    if (unreadable) return py::none();
    py::object data = read_object(c["data_filepath"]);
    py::object split = read_object(c["split_indexes"]);
    py::object transformed = read_object(c["transformed_data_path"]);
    py::tuple xgb = xgboost_models();

    py::object np = mod("np");
    py::object pd = mod("pd");
    bool development = split.contains("dev");
    py::object labels = split[development ? "dev" : "train"];
    py::object working = data.attr("loc")[labels].attr("copy")();
    py::object prepared = in_name_order(prepared_rows(transformed, labels, development));

    // A model that records its input names gets its columns by name (an XGBoost model fitted
    // on a frame too); every other model gets them in ascending order of name.
    py::object predictions;
    if (py::object named = named_model_input(model, prepared))
        predictions = model.attr("predict")(named);
    else if (py::isinstance(model, xgb[0]) || py::isinstance(model, xgb[1]))
        predictions = model.attr("predict")(prepared.attr("values"));
    else if (py::hasattr(model, "predict_classes"))
        predictions = model.attr("predict_classes")(prepared, **quiet_for(model));
    else if (!py::hasattr(model, "predict_proba") && py::isinstance(model, import("keras").attr("Model")))
        predictions = network_positions(mod, model.attr("predict")(prepared, **quiet_for(model)));
    else
        predictions = model.attr("predict")(prepared, **quiet_for(model));
    py::object values = np.attr("asarray")(predictions);
    if (py::cast<int>(values.attr("ndim")) > 1) values = values.attr("reshape")(-1);
    working["prediction"] = values;

    py::object target = c["target_class"];
    std::string kind = py::cast<std::string>(working["prediction"].attr("dtype").attr("kind"));
    if (kind == "i" || kind == "u" || kind == "f") {
        target = builtin("int")(target);
    } else {
        target = target.attr("lower")();
        working["prediction"] = working["prediction"].attr("str").attr("lower")();
    }
    py::object hits = working["prediction"].attr("__eq__")(target);

    py::object feature = c["feature"];
    py::object feature_type = c["feature_type"];
    auto is_word = [&](const char* word) {
        return py::isinstance<py::str>(feature_type) && feature_type.equal(py::str(word));
    };
    if (is_word("Integer") || is_word("Decimal")) {
        py::object key = py::str("cut_") + py::str(feature);
        working[key] = pd.attr("cut")(working[feature], py::arg("bins") = c["bins"], py::arg("precision") = 0);
        return percent_hits(mod, hits, working[key]).attr("to_frame")();
    }
    if (is_word("Categorical"))
        return percent_hits(mod, hits, working[feature]).attr("to_frame")().attr("reset_index")();
    return pd.attr("DataFrame")();
}

}  // namespace infer_engine
