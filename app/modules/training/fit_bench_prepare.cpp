// The split of features and target, and the preparation and fit of a training run.
#include "fit_bench_internal.hpp"

namespace fit_bench {

using namespace pyhost;

namespace {

py::object number_op(py::handle a, py::handle b, PyObject* (*op)(PyObject*, PyObject*)) {
    PyObject* out = op(a.ptr(), b.ptr());
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

py::object labels_of(py::handle rows) { return rows.attr("index").attr("tolist")(); }

// Transformed rows as a frame: a frame stays as it is; other rows are labelled with the
// feature names and keep the labels of the rows they came from when the count matches.
py::object as_frame(const Module& mod, py::handle rows, py::handle names, py::handle source_rows) {
    py::object DataFrame = mod("pd").attr("DataFrame");
    if (py::isinstance(rows, DataFrame)) return py::reinterpret_borrow<py::object>(rows);
    if (py::len(rows) == py::len(source_rows))
        return DataFrame(rows, **kwargs({{"columns", py::reinterpret_borrow<py::object>(names)},
                                         {"index", source_rows.attr("index")}}));
    return DataFrame(rows, **kwargs({{"columns", py::reinterpret_borrow<py::object>(names)}}));
}

// The target of a multi-label task: the sorted labels, and one boolean column per label
// that is true where the row's text contains the label.
std::pair<py::object, py::object> multi_label_target(const Module& mod, py::handle target,
                                                     py::handle df) {
    py::set fragments;
    for (py::handle text : target.attr("unique")())
        for (py::handle fragment : text.attr("split")(","))
            fragments.add(fragment.attr("strip")());
    py::list labels = builtin("sorted")(fragments);
    py::dict columns;
    for (py::handle label : labels)
        columns[label] = target.attr("str").attr("contains")(label, **kwargs({{"regex", py::bool_(false)}}));
    py::object frame = mod("pd").attr("DataFrame")(
        columns, **kwargs({{"columns", labels}, {"index", df.attr("index")}}));
    return {labels, frame};
}

// Rebalances the training rows with the platform's sampler, when one is installed and a
// method is asked for. A sampler that cannot be imported, or that fails to import what it
// needs, leaves the rows as they are.
void sample(const Module& mod, py::handle self, py::object& X, py::object& y) {
    py::object logger = self.attr("logger");
    py::object method = self.attr("sampling_method");
    const bool wanted = !method.is_none() && !equals(method, "none") &&
                        !truthy(self.attr("is_multi_label"));
    const std::string name = mod.name();
    const std::string sampler = name.substr(0, name.rfind('.')) + ".imbalance_dataset_sampling";
    guard(
        [&]() -> py::object {
            py::object module = import(sampler.c_str());
            if (!py::hasattr(module, "Sampling"))
                raise(PyExc_ImportError, "cannot import name 'Sampling' from '" + sampler + "'");
            if (!wanted) return py::none();
            py::tuple pair = unpack(
                module.attr("Sampling")(self.attr("logger"))
                    .attr("perform_sampling")(**kwargs({{"X", X},
                                                        {"y", y},
                                                        {"sampling_percentage", self.attr("sampling_percentage")},
                                                        {"sampling_method", method}})),
                2);
            X = pair[0];
            y = pair[1];
            banner(logger, "Sampling Completed");
            return py::none();
        },
        [&](const Failure& f) -> py::object {
            if (!f.is(PyExc_ImportError)) f.reraise();
            if (wanted) logger.attr("warning")("Sampling was skipped: " + f.brief());
            return py::none();
        });
}

// The model the fit call produced: what the call returned when that can predict, else the
// model itself (a network's fit returns its training history).
py::object fitted_model(py::handle model, py::handle returned) {
    if (!returned.is_none() && py::hasattr(returned, "predict")) return py::reinterpret_borrow<py::object>(returned);
    return py::reinterpret_borrow<py::object>(model);
}

// Whether a Keras scikit-learn wrapper was built with the setting `name`.
bool keras_setting(py::handle model, const char* name) {
    return py::hasattr(model, "sk_params") && py::dict(model.attr("sk_params")).contains(name);
}

}  // namespace

py::object split_dataset(const Module& mod, Call& c) {
    py::object split = import("sklearn.model_selection").attr("train_test_split");
    py::object fraction = number_op(builtin("int")(c["size"]), py::int_(100), PyNumber_TrueDivide);
    py::object X = c["X_data"], Y = c["Y_data"];
    py::object stratify = equals(c["algo_type"], "classification") ? Y : py::none();
    return guard(
        [&]() -> py::object {
            if (py::isinstance(X, mod("pd").attr("DataFrame")))
                return unpack(split(X, Y, **kwargs({{"test_size", fraction},
                                                    {"random_state", py::int_(0)},
                                                    {"stratify", stratify}})),
                              4);
            import("cuml");
            py::object gpu_split = import("cuml.preprocessing.model_selection").attr("train_test_split");
            return unpack(gpu_split(X, Y, **kwargs({{"test_size", fraction}, {"random_state", py::int_(0)}})), 4);
        },
        [&](const Failure&) -> py::object {
            return unpack(split(X, Y, **kwargs({{"test_size", fraction},
                                                {"random_state", py::int_(0)},
                                                {"stratify", py::none()}})),
                          4);
        });
}

py::object prepare_data_and_fit(const Module& mod, Call& c) {
    py::object self = c.self();
    py::object logger = self.attr("logger");
    py::object df = c["df"], pipeline = c["pipeline"], model = c["model"];
    const bool to_fit = truthy(c["to_fit"]);
    py::object np = mod("np");
    py::object split = mod("split_dataset");

    py::dict result, split_dict;
    py::dict params = params_by_name(c["best_params"]);

    py::object target = df[self.attr("dependent_var")];
    py::object unique_values = builtin("list")(target.attr("unique")());
    if (truthy(self.attr("is_multi_label"))) {
        auto [labels, frame] = multi_label_target(mod, target, df);
        unique_values = labels;
        target = frame;
    }
    py::object log_shift = self.attr("inverse_log_value");
    if (!log_shift.is_none()) target = np.attr("log")(number_op(target, log_shift, PyNumber_Add));

    // The model sees its inputs in ascending order of column name, the order prediction
    // hands it; the preparation step gets the features in that order too.
    py::object features = in_name_order(df[self.attr("independent_feature_list")]);
    py::tuple first = unpack(split(**kwargs({{"X_data", features},
                                             {"Y_data", target.attr("copy")()},
                                             {"size", self.attr("test_size")},
                                             {"algo_type", self.attr("algo_type")}})),
                             4);
    py::object X_train = first[0], X_holdout = first[1], y_train = first[2], y_holdout = first[3];
    split_dict["train"] = labels_of(X_train);
    split_dict["holdout"] = labels_of(X_holdout);
    banner(logger, "Train-Test Split Completed");

    sample(mod, self, X_train, y_train);

    const bool has_prep = has_step(pipeline, kPrepStep);
    py::object step, feature_names = py::none();
    if (has_prep) {
        step = pipeline.attr("named_steps")[py::str(kPrepStep)];
        if (to_fit) {
            py::object fit_X = X_train, fit_y = y_train;
            py::object fit_size = self.attr("fit_size");
            if (less_than(fit_size, py::int_(1))) {
                // A sample of the rows by position, so that repeated labels (oversampled rows)
                // are not multiplied.
                py::object picked = X_train.attr("reset_index")(**kwargs({{"drop", py::bool_(true)}}))
                                        .attr("sample")(**kwargs({{"frac", fit_size}, {"random_state", py::int_(0)}}))
                                        .attr("index");
                fit_X = X_train.attr("iloc")[picked];
                fit_y = y_train.attr("iloc")[picked];
            }
            // Fitting a generated-feature step adds its columns to the frame it is given:
            // the fit gets its own frame, and the transforms below get fresh ones.
            step = step.attr("fit")(
                **kwargs({{"X", preparation_input(fit_X, fit_X.attr("columns"))}, {"y", fit_y}}));
            py::list steps = step_list(pipeline);
            steps[py::len(steps) - 1] = py::make_tuple(kPrepStep, step);
        }
        py::object feature_list = builtin("sorted")(X_train.attr("columns"));
        py::object transformed = step.attr("transform")(preparation_input(X_train, feature_list));
        feature_names = mod("get_feature_details")(
            logger, **kwargs({{"original_feature_list", feature_list}, {"pipeline", step}}))[py::int_(0)];
        X_train = in_name_order(as_frame(mod, transformed, feature_names, X_train));
        banner(logger, "Data Transformation Completed");
    }

    py::object X_dev = py::none(), y_dev = py::none();
    if (py::object(self.attr("n_splits")).equal(py::int_(3))) {
        py::tuple second = unpack(split(**kwargs({{"X_data", X_train.attr("copy")()},
                                                  {"Y_data", y_train.attr("copy")()},
                                                  {"size", py::int_(20)},
                                                  {"algo_type", self.attr("algo_type")}})),
                                  4);
        X_train = second[0];
        X_dev = second[1];
        y_train = second[2];
        y_dev = second[3];
        py::object method = self.attr("sampling_method");
        if (method.is_none() || equals(method, "none") || equals(method, "None")) {
            split_dict["train"] = labels_of(X_train);
            split_dict["dev"] = labels_of(X_dev);
        }
        banner(logger, "Sampling Completed");
    } else if (has_prep) {
        py::object rows = preparation_input(X_holdout, X_holdout.attr("columns"));
        X_holdout = in_name_order(as_frame(mod, step.attr("transform")(rows), feature_names, X_holdout));
    }

    if (py::hasattr(model, "random_state")) model.attr("random_state") = py::int_(0);
    py::object fit = model.attr("fit");
    py::object algorithm = c["algorithm"].attr("lower")();
    if (truthy(algorithm.attr("__contains__")("passive aggressive")) && py::hasattr(model, "class_weight"))
        model.attr("class_weight") = py::none();
    py::dict extra;
    if (py::hasattr(model, "partial_fit") && truthy(self.attr("partial_fit"))) {
        fit = model.attr("partial_fit");
        // An incremental classifier must be told every class on its first call.
        if (truthy(import("sklearn.base").attr("is_classifier")(model)) && !py::hasattr(model, "classes_") &&
            !py::isinstance(target, mod("pd").attr("DataFrame")))
            extra["classes"] = np.attr("unique")(target);
    }

    // A network writes a progress bar per epoch unless told otherwise; the chosen
    // parameters, or the wrapper's own settings, may still ask for one.
    if (is_keras_model(model)) {
        if (params.contains("verbose"))
            extra["verbose"] = params["verbose"];
        else if (!keras_setting(model, "verbose"))
            extra["verbose"] = py::int_(0);
    }

    py::object word = algorithm.attr("split")("-")[py::int_(0)];
    py::object returned;
    if (equals(word, "xgboost regression") || equals(word, "xgboost classification")) {
        returned = fit(X_train.attr("values"), y_train, **extra);
    } else if (equals(word, "artificial neural network classification")) {
        py::object encoder = import("sklearn.preprocessing").attr("LabelEncoder")();
        encoder.attr("fit")(y_train.attr("copy")());
        py::object encoded = encoder.attr("transform")(y_train);
        if (py::len(unique_values) > 2)
            encoded = import("keras.utils.np_utils").attr("to_categorical")(encoded);
        extra["epochs"] = params["epochs"];
        extra["batch_size"] = params["batch_size"];
        returned = fit(X_train.attr("values"), encoded, **extra);
    } else if (equals(word, "artificial neural network regression")) {
        extra["epochs"] = params["epochs"];
        extra["batch_size"] = params["batch_size"];
        returned = fit(X_train.attr("values"), y_train, **extra);
    } else {
        returned = fit(X_train, y_train, **extra);
    }
    py::object fitted = fitted_model(model, returned);
    banner(logger, "Model Fitting Completed");

    result["unique_target_values"] = unique_values;
    result["X_train"] = X_train;
    result["y_train"] = y_train;
    result["X_holdout"] = X_holdout;
    result["y_holdout"] = y_holdout;
    result["X_dev"] = X_dev;
    result["y_dev"] = y_dev;
    result["split_dict"] = split_dict;
    result["pipeline"] = pipeline;
    result["model"] = fitted;
    result["df"] = df;
    return result;
}

}  // namespace fit_bench
