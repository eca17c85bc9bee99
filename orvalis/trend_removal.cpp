// Makes chosen columns of a time-ordered frame stationary: differencing, a shifted natural
// logarithm, or the logarithm followed by differencing; the inverse undoes the logarithm
// and refuses the methods that difference.
#include "pyhost/pyhost.hpp"
#include "pyhost/column_checks.hpp"
#include "pyhost/estimators.hpp"
#include "pyhost/quoting.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

const char* const kNotFitted =
    "This StationaryTransformation instance is not fitted yet. \n"
    "        Call 'fit' with appropriate arguments before using this estimator.";

py::object data_correction(const Module& mod, Call& c) {
    py::object self = c.self();
    py::object series = c["input_series"];
    py::object np = mod("np");
    // Compared as Python texts: a word without a UTF-8 form is just another word.
    py::object method = self.attr("stationary_method").attr("lower")();
    py::object period = self.attr("period");
    // Differencing subtracts the value `period` rows earlier, so the first `period` rows become
    // NaN. With a period of 1, [10, 12, 15] becomes [NaN, 2, 3].
    if (method.equal(py::str("differencing"))) return series - series.attr("shift")(period);
    py::object logged = np.attr("log")(series + self.attr("scalar"));
    if (method.equal(py::str("skew_damping"))) return logged;
    // Any word other than these two takes the logarithm and then differences it. With a scalar of
    // 1 and a period of 1, [0, e - 1] logs to [0, 1] and then becomes [NaN, 1].
    return logged - logged.attr("shift")(period);
}

py::object data_reverse(const Module& mod, Call& c) {
    py::object self = c.self();
    py::object np = mod("np");
    // Only the logarithm is reversed, and it is rounded to 2 decimals. A value of 1 with a scalar
    // of 1 comes back as round(e - 1, 2) = 1.72.
    py::object restored = np.attr("exp")(c["new_input_series"]) - self.attr("scalar");
    return np.attr("round")(restored, 2);
}

// Only the logarithm can be undone: a differenced column lost its levels, and the step
// keeps no starting values from which they could be rebuilt.
void require_logarithm_only(py::handle self) {
    py::object method = self.attr("stationary_method");
    // The method word is compared in lower case, as in `_data_correction`.
    if (method.attr("lower")().equal(py::str("skew_damping"))) return;
    raise(PyExc_ValueError,
          str(py::str("The stationarity method {} differences its columns: a differenced column cannot be "
                      "restored by this step, which keeps no starting values to rebuild the levels from. Only "
                      "the logarithm of the method 'skew_damping' can be undone.")
                  .attr("format")(pyhost::quote_repr(method))));
}

// Replaces the fitted columns of X by `step` applied column by column.
void apply_to_features(py::object self, py::object X, const char* step) {
    py::object features = self.attr("input_features");
    require_unique_columns("StationaryTransformation", X, features);
    // The fitted columns of the caller's frame are replaced. Other columns are left unchanged.
    X[features] = X[features].attr("apply")(self.attr(step));
}

// The method, period and shift, read from `stationarity_obj`.
void derive(py::handle self) {
    // The three keys are read together, so a record missing any of them raises KeyError in
    // `__init__`.
    py::object config = self.attr("stationarity_obj");
    py::object method = config["stationaryMethod"];
    py::object period = config["period"];
    py::object scalar = config["scalar"];
    self.attr("stationary_method") = method;
    self.attr("period") = period;
    self.attr("scalar") = scalar;
}

void define_stationary_transformation(const Module& mod) {
    ClassBuilder cls(mod, "StationaryTransformation", {mod("BaseEstimator"), mod("TransformerMixin")},
                     "Makes the `stationaryColumns` of a time-ordered frame stationary by "
                     "`stationaryMethod`; `inverse_transform` undoes the logarithm (a differencing "
                     "method cannot be undone and raises ValueError).");
    cls.def("__init__", {arg("self"), arg("stationarity_obj")}, [](Call& c) -> py::object {
        py::object self = c.self();
        self.attr("stationarity_obj") = c["stationarity_obj"];
        derive(self);
        return py::none();
    });
    def_set_params(cls, {"stationarity_obj"}, derive);
    cls.def("_data_correction", {arg("self"), arg("input_series")},
            [mod](Call& c) { return data_correction(mod, c); });
    cls.def("fit", {arg("self"), arg("X", py::none()), arg("y", py::none())},
            [](Call& c) -> py::object {
                py::object self = c.self();
                py::list features;
                for (py::handle label : c["X"].attr("columns")) {
                    // Labels are matched exactly against `stationaryColumns`, and the frame's
                    // column order is kept. A listed column absent from `X` is simply not chosen.
                    py::object listed = self.attr("stationarity_obj")["stationaryColumns"];
                    if (listed.contains(label)) features.append(label);
                }
                require_unique_columns("StationaryTransformation", c["X"], features);
                self.attr("input_features") = features;
                return self;
            });
    cls.def("fit_transform", {arg("self"), arg("X"), arg("y", py::none()), varkw("fit_params")},
            fit_then_transform);
    cls.def("transform", {arg("self"), arg("X", py::none()), arg("y", py::none())},
            [mod](Call& c) -> py::object {
                py::object self = c.self();
                // Only an empty or falsy record counts as not fitted. A missing `input_features`
                // fails later, inside `apply_to_features`.
                if (!py::bool_(self.attr("stationarity_obj"))) raise(mod("NotFittedError"), kNotFitted);
                py::object X = c["X"];
                apply_to_features(self, X, "_data_correction");
                return X;
            });
    cls.def("inverse_transform", {arg("self"), arg("X", py::none()), arg("y", py::none())},
            [](Call& c) -> py::object {
                py::object self = c.self();
                py::object X = c["X"];
                // The method is checked first, so a refused inverse leaves `X` unchanged.
                require_logarithm_only(self);
                apply_to_features(self, X, "_data_reverse");
                py::dict drop;
                drop["subset"] = self.attr("input_features");
                drop["inplace"] = true;
                // The drop happens in place and looks only at the fitted columns. For example, it
                // removes rows whose value became NaN in `transform`.
                X.attr("dropna")(**drop);
                return X;
            });
    cls.def("_data_reverse", {arg("self"), arg("new_input_series")},
            [mod](Call& c) { return data_reverse(mod, c); });
    cls.build();
}

}  // namespace

// Every name the class looks up through `mod` is imported before the class is defined.
PYBIND11_MODULE(trend_removal, m) {
    init(m);
    Module mod(m);
    mod.import("np", "numpy");
    mod.import("pd", "pandas");
    mod.import_from("BaseEstimator", "sklearn.base", "BaseEstimator");
    mod.import_from("TransformerMixin", "sklearn.base", "TransformerMixin");
    mod.import_from("NotFittedError", "sklearn.exceptions", "NotFittedError");
    define_stationary_transformation(mod);
}
