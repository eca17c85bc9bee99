// The logarithm step: replaces chosen columns of a frame by ln(value + shift), and maps such
// values back with exp(value) - shift rounded to 2 decimals.
#include "pyhost/estimators.hpp"
#include "pyhost/sklearn_compat.hpp"
#include "pyhost/column_checks.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

const char* const kNotFitted =
    "This LogTransformation instance is not fitted yet. \n"
    "        Call 'fit' with appropriate arguments before using this estimator.";

// The shift, read once from the record.
void derive(py::handle self) {
    // The shift used in both directions is read from the record's `scalarValue` key. A record
    // without that key fails here, so it fails in `__init__` and not later in `transform`. For
    // example, with a shift of 1, the value 0 maps to ln(1) = 0, and 0 maps back to exp(0) - 1 =
    // 0.
    self.attr("scalar_value") = self.attr("skew_damping_obj")[py::str("scalarValue")];
}

void define_log_transformation(const Module& mod) {
    py::object base = import("sklearn.base");
    ClassBuilder cls(mod, "LogTransformation", {base.attr("BaseEstimator"), base.attr("TransformerMixin")},
                     "Replaces the columns whose labels start or end with an entry of "
                     "`logTransformationColumns` by ln(value + `scalarValue`); in target mode maps a "
                     "whole series or array.");

    // The record is stored before `derive` runs, because `derive` reads `scalar_value` from
    // `self.skew_damping_obj`.
    cls.def("__init__", {arg("self"), arg("skew_damping_obj"), arg("is_target_transform", py::bool_(false))},
            [](Call& c) -> py::object {
                py::object self = c.self();
                self.attr("skew_damping_obj") = c["skew_damping_obj"];
                derive(self);
                self.attr("is_target_transform") = c["is_target_transform"];
                return py::none();
            });

    def_set_params(cls, {"skew_damping_obj"}, derive);

    cls.def("fit", {arg("self"), arg("X", py::none()), arg("y", py::none())}, [](Call& c) -> py::object {
        py::object self = c.self();
        // In target mode no columns are chosen and `input_features` is not set. `transform` then
        // maps a non-frame `X` as a whole.
        if (truthy(self.attr("is_target_transform"))) return self;
        py::object X = c["X"];
        py::list labels;
        // A series, an array or None has no `columns`, so `labels` stays empty and no column is
        // chosen.
        if (hasattr(X, "columns")) labels = py::list(X.attr("columns"));
        py::list chosen;
        for (py::handle label : labels) {
            // The record is read afresh for every label, as owners may swap it between fits.
            py::tuple entries(self.attr("skew_damping_obj")[py::str("logTransformationColumns")]);
            // `startswith` and `endswith` with a tuple match any entry. With the entries
            // ("price",), the labels "price_usd" and "old_price" are chosen, but "prices_old" is
            // not. Each label needs a `startswith` method, as strings have.
            if (truthy(label.attr("startswith")(entries)) || truthy(label.attr("endswith")(entries)))
                chosen.append(label);
        }
        require_unique_columns("LogTransformation", X, chosen);
        self.attr("input_features") = chosen;
        return self;
    });

    cls.def("transform", {arg("self"), arg("X", py::none()), arg("y", py::none())},
            [mod](Call& c) -> py::object {
                py::object self = c.self();
                // Fitted means a non-empty record, not that `input_features` exists. An empty
                // record raises even after `fit`.
                if (py::len(self.attr("skew_damping_obj")) == 0) raise_not_fitted(kNotFitted);
                py::object X = c["X"];
                // A frame has only its chosen columns replaced, and they are written into the
                // caller's frame. Any other input is mapped whole and returned as a new object.
                if (py::isinstance(X, mod("pd").attr("DataFrame"))) {
                    py::object features = self.attr("input_features");
                    require_unique_columns("LogTransformation", X, features);
                    // Every chosen column is mapped before anything is written back.
                    py::object mapped = X[features].attr("apply")(self.attr("_data_transformation"));
                    X[features] = mapped;
                    return X;
                }
                return self.attr("_data_transformation")(X);
            });

    cls.def("fit_transform", {arg("self"), arg("X"), arg("y", py::none()), varkw("fit_params")},
            fit_then_transform);

    cls.def("inverse_transform", {arg("self"), arg("X", py::none()), arg("y", py::none())},
            [mod](Call& c) -> py::object {
                py::object self = c.self();
                py::object X = c["X"];
                if (py::isinstance(X, mod("pd").attr("DataFrame"))) {
                    py::object features = self.attr("input_features");
                    require_unique_columns("LogTransformation", X, features);
                    // The inverse is applied column by column over the same chosen columns as in
                    // `transform`.
                    py::object mapped = X[features].attr("apply")(self.attr("_data_inverse"));
                    X[features] = mapped;
                    // Rows with a missing value in any column leave the frame.
                    py::dict kw;
                    kw["inplace"] = true;
                    // The drop happens in place on the caller's frame and also removes rows whose
                    // missing value lies outside the chosen columns.
                    X.attr("dropna")(**kw);
                    return X;
                }
                return self.attr("_data_inverse")(X);
            });

    cls.def("_data_transformation", {arg("self"), arg("input_series")}, [mod](Call& c) -> py::object {
        // A value equal to -`scalar_value` gives -inf, and one below it gives NaN. For example,
        // with a shift of 1, the value -1 gives -inf and -2 gives NaN.
        return mod("np").attr("log")(c["input_series"] + c.self().attr("scalar_value"));
    }, "ln(value + `scalar_value`), element by element.");

    cls.def("_data_inverse", {arg("self"), arg("new_input_series")}, [mod](Call& c) -> py::object {
        py::object np = mod("np");
        py::object back = np.attr("exp")(c["new_input_series"]) - c.self().attr("scalar_value");
        // Rounding makes the round trip inexact. With a shift of 1, the value 3.14159 goes to
        // ln(4.14159) and comes back as 3.14.
        return np.attr("round")(back, 2);
    }, "exp(value) - `scalar_value`, rounded to 2 decimals.");

    // `X` of transform is optional, as in fit and inverse_transform.
    keep_own_transform_methods(cls.build());
}

}  // namespace

// The numpy and pandas names are registered before the class is defined, because its methods look
// them up through `mod` at call time.
PYBIND11_MODULE(skew_damping, m) {
    init(m);
    Module mod(m);
    mod.import("np", "numpy");
    mod.import("pd", "pandas");
    define_log_transformation(mod);
}
