// The numeric scaling step: one of five scikit-learn scalers, or a shifted natural
// logarithm, applied to chosen columns of a frame (feature mode) or to a target vector
// turned into one column (target mode).
#include "pyhost/pyhost.hpp"
#include "pyhost/column_checks.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

const char* const kNotFitted =
    "\"This Custom Numerical Transformation instance is not fitted yet.\n"
    "                          Call 'fit' with appropriate arguments before using this transformer.";

const char* const kLogWord = "log_transform";

bool is_word(py::handle method, const char* word) { return method.equal(py::str(word)); }

bool is_log(py::handle self) { return is_word(self.attr("method"), kLogWord); }

bool target_mode(py::handle self) { return truthy(self.attr("is_target_transform")); }

// A new scaler for the method word, or None for "log_transform" and unknown words.
py::object build_scaler(const Module& mod, py::handle method) {
    if (is_word(method, "standard_scaler")) return mod("StandardScaler")();
    if (is_word(method, "robust_scaler")) return mod("RobustScaler")();
    if (is_word(method, "minmax_scaler")) return mod("MinMaxScaler")();
    if (is_word(method, "quantile_transform")) {
        py::dict kw;
        kw["random_state"] = 0;
        return mod("QuantileTransformer")(**kw);
    }
    if (is_word(method, "power_transform")) {
        py::dict kw;
        kw["method"] = "yeo-johnson";
        return mod("PowerTransformer")(**kw);
    }
    return py::none();
}

// The target vector as n rows and one column, without index or name.
py::object one_column(const Module& mod, py::handle X) {
    py::object values = py::isinstance(X, mod("np").attr("ndarray"))
                            ? py::reinterpret_borrow<py::object>(X)
                            : py::object(X.attr("values"));
    return values.attr("reshape")(-1, 1);
}

// Maps a target vector to a new one-column array (target mode), or the `features` columns
// of the frame X in place (feature mode); `forward` chooses the direction.
py::object apply(const Module& mod, py::handle self, py::handle X, bool forward) {
    py::object np = mod("np");
    auto log_map = [&](py::object values) -> py::object {
        py::object shift = self.attr("log_scalar");
        return forward ? np.attr("log")(values + shift) : np.attr("exp")(values) - shift;
    };
    const char* scaler_method = forward ? "transform" : "inverse_transform";
    const bool log = is_log(self);
    if (target_mode(self)) {
        py::object column = one_column(mod, X);
        if (log) return log_map(column);
        return self.attr("transformer").attr(scaler_method)(column);
    }
    py::object features = self.attr("features");
    py::object frame = py::reinterpret_borrow<py::object>(X);
    require_unique_columns("NumericalTransformation", frame, features);
    require_columns("NumericalTransformation", frame, named_columns(features), "features");
    py::object mapped = log ? log_map(frame[features])
                            : self.attr("transformer").attr(scaler_method)(frame[features]);
    frame[features] = mapped;
    return frame;
}

void define_numerical_transformation(const Module& mod) {
    py::object base = import("sklearn.base");
    ClassBuilder cls(mod, "NumericalTransformation",
                     {base.attr("BaseEstimator"), base.attr("TransformerMixin")},
                     "Scales the `features` columns of a frame, or a target vector as one column, "
                     "with the scaler named by `method` or with ln(value + `log_scalar`).");

    // One list shared by every instance built without `features`; fit replaces the
    // attribute rather than changing the list.
    py::list default_features;
    cls.def("__init__",
            {arg("self"), arg("input_schema", py::none()), arg("features", default_features),
             arg("method", py::str("standard_scaler")), arg("is_target_transform", py::bool_(false)),
             arg("log_scalar", py::int_(1))},
            [](Call& c) -> py::object {
                py::object self = c.self();
                self.attr("features") = c["features"];
                self.attr("method") = c["method"];
                self.attr("input_schema") = c["input_schema"];
                self.attr("output_schema") = py::list();
                self.attr("is_target_transform") = c["is_target_transform"];
                self.attr("log_scalar") = c["log_scalar"];
                return py::none();
            });

    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none())}, [mod](Call& c) -> py::object {
        py::object self = c.self();
        py::object scaler = build_scaler(mod, self.attr("method"));
        if (scaler.is_none()) return self;
        self.attr("transformer") = scaler;
        py::object X = c["X"];
        if (target_mode(self)) {
            scaler.attr("fit")(one_column(mod, X));
            return self;
        }
        const bool every_column = py::len(self.attr("features")) == 0;
        require_unique_columns("NumericalTransformation", X,
                               every_column ? py::object(py::none()) : py::object(self.attr("features")));
        if (every_column) self.attr("features") = py::list(X.attr("columns"));
        require_columns("NumericalTransformation", X, named_columns(self.attr("features")), "features");
        scaler.attr("fit")(X[self.attr("features")]);
        return self;
    });

    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())}, [mod](Call& c) -> py::object {
        py::object self = c.self();
        const bool fitted = hasattr(self, "transformer");
        // Scalers stored by library versions without `clip` need it; a stored True is
        // turned off so that values outside the fitted range are not clipped.
        if (fitted && py::isinstance(self.attr("transformer"), mod("MinMaxScaler")))
            self.attr("transformer").attr("clip") = false;
        if (!fitted && !is_log(self)) raise_not_fitted(kNotFitted);
        return apply(mod, self, c["X"], true);
    });

    cls.def("fit_transform", {arg("self"), arg("X"), arg("y", py::none()), varkw("fit_params")},
            fit_then_transform);

    cls.def("inverse_transform", {arg("self"), arg("X"), arg("y", py::none())},
            [mod](Call& c) -> py::object { return apply(mod, c.self(), c["X"], false); });

    cls.build();
}

}  // namespace

PYBIND11_MODULE(magnitude_scaling, m) {
    init(m);
    Module mod(m);
    mod.import("np", "numpy");
    for (const char* name : {"StandardScaler", "RobustScaler", "MinMaxScaler", "QuantileTransformer",
                             "PowerTransformer"})
        mod.import_from(name, "sklearn.preprocessing", name);
    define_numerical_transformation(mod);
}
