// ver_compatibility_check: adds, in place, the attributes that estimators pickled under an
// older scikit-learn lack and the installed release expects.
#include "artifact_io_internal.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace artifact_io {

namespace {

enum class Value { false_, one, none };

struct MissingAttribute {
    const char* class_name;
    const char* attribute;
    Value value;
};

// Class name, attribute, value set when the attribute is missing; in repair order.
constexpr MissingAttribute attr_map[] = {
    {"Ridge", "positive", Value::false_},
    {"RidgeClassifier", "positive", Value::false_},
    {"RidgeCV", "alpha_per_target", Value::false_},
    {"AgglomerativeClustering", "compute_distances", Value::false_},
    {"KMeans", "_n_threads", Value::one},
    {"SVC", "_probA", Value::none},
    {"SVC", "_probB", Value::none},
    {"SVR", "_probA", Value::none},
    {"SVR", "_probB", Value::none},
    {"LinearRegression", "positive", Value::false_},
};

py::object value_of(Value v) {
    switch (v) {
        case Value::false_: return py::bool_(false);
        case Value::one: return py::int_(1);
        case Value::none: break;
    }
    return py::none();
}

py::object builtin_type(PyTypeObject& type) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&type));
}

void set_attribute(py::handle obj, const char* name, py::handle value) {
    obj.attr("__setattr__")(py::str(name), value);
}

// The polynomial step's degree bounds and full output width, as fitting sets them now for
// the single degree that older releases stored.
void repair_polynomial_step(py::handle polynomial) {
    if (py::hasattr(polynomial, "_n_out_full")) return;
    set_attribute(polynomial, "_min_degree", py::int_(0));
    set_attribute(polynomial, "_max_degree", polynomial.attr("degree"));
    set_attribute(polynomial, "_n_out_full",
                  polynomial.attr("__getstate__")()[py::str("n_output_features_")]);
}

// Repairs one estimator. Returns false when its class cannot be built without arguments,
// which ends the repair of the whole object.
bool repair_estimator(const Module& mod, py::object model) {
    py::object pipeline = mod("Pipeline");
    if (py::isinstance(model, pipeline) &&
        model.attr("named_steps").contains(py::str("polynomialfeatures"))) {
        repair_polynomial_step(model.attr("named_steps")[py::str("polynomialfeatures")]);
        py::sequence steps = model.attr("steps");
        model = steps[steps.size() - 1][py::int_(1)];
    }
    // Containers and data are not estimators to repair.
    py::object skipped = py::make_tuple(pipeline, builtin_type(PyDict_Type),
                                        mod("pd").attr("DataFrame"), mod("np").attr("ndarray"),
                                        builtin_type(PyList_Type));
    if (py::isinstance(model, skipped)) return true;

    // The class name as the estimator's text gives it. A class that cannot be built without
    // arguments ends the repair: TypeError for required arguments; for the Keras scikit-learn
    // wrappers AttributeError, as their constructor checks its settings against a build
    // function that is not there. Any other failure goes to the caller's handler.
    std::string model_name;
    try {
        std::string text = pyhost::str(py::type::of(model)());
        model_name = text.substr(0, text.find('('));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TypeError)) return false;
        if (e.matches(PyExc_AttributeError) &&
            py::isinstance(model, py::make_tuple(mod("KerasClassifier"), mod("KerasRegressor"))))
            return false;
        throw;
    }

    for (const auto& row : attr_map)
        if (model_name == row.class_name && !py::hasattr(model, row.attribute))
            set_attribute(model, row.attribute, value_of(row.value));

    if (model_name == "DecisionTreeClassifier" && !py::hasattr(model, "n_features_in_"))
        set_attribute(model, "n_features_in_", py::int_(py::len(model.attr("feature_importances_"))));
    return true;
}

py::object check(const Module& mod, py::object pickled_object) {
    try {
        py::list darts = import_names("darts.models", {"RandomForest", "LinearRegressionModel"});
        if (py::isinstance(pickled_object, py::make_tuple(darts[0], darts[1])))
            return pickled_object;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }

    py::object target_regressor = mod("TransformedTargetRegressor");
    py::object one_vs_rest = mod("OneVsRestClassifier");
    py::object model = pickled_object;
    if (py::isinstance(pickled_object, target_regressor))
        model = pickled_object.attr("regressor_");
    else if (py::isinstance(pickled_object, mod("FormulatePrediction")))
        model = pickled_object.attr("model");
    else if (py::isinstance(pickled_object, one_vs_rest))
        model = pickled_object.attr("estimator");

    if (!repair_estimator(mod, model)) return pickled_object;

    // The fitted per-class estimators are the ones that predict.
    if (py::isinstance(pickled_object, one_vs_rest) && py::hasattr(pickled_object, "estimators_")) {
        for (auto fitted : pickled_object.attr("estimators_"))
            if (!repair_estimator(mod, py::reinterpret_borrow<py::object>(fitted)))
                return pickled_object;
    }

    // The constructor parameter follows the repaired fitted regressor, the whole of it, so
    // that a clone or refit of the wrapper builds the same model.
    if (py::isinstance(pickled_object, target_regressor))
        set_attribute(pickled_object, "regressor", model);
    return pickled_object;
}

}  // namespace

void define_compatibility_check(const Module& mod) {
    mod.def(
        "ver_compatibility_check", {arg("pickled_object")},
        [mod](Call& c) -> py::object {
            py::object pickled_object = c["pickled_object"];
            return guard([&]() -> py::object { return check(mod, pickled_object); },
                         [&](const Failure& f) -> py::object {
                             if (f.is(mod("NotFittedError"))) return pickled_object;
                             print_line(f.brief());
                             return py::str(incompatible_message);
                         });
        },
        "Adds to an unpickled estimator, in place, the attributes an older scikit-learn did "
        "not store; returns the object, or a message text when it cannot be repaired.");
}

}  // namespace artifact_io
