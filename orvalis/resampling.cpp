// Resampling of a time-indexed frame to another time grain.
#include <array>
#include <string>
#include <string_view>

#include "pyhost/pyhost.hpp"
#include "pyhost/column_checks.hpp"
#include "pyhost/estimators.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

// Aggregation word -> resampler method that aggregates each bin. Words are matched exactly,
// in this order; anything else gives open-high-low-close.
struct Aggregation {
    std::string_view word;
    const char* method;
};
constexpr std::array<Aggregation, 14> kAggregations{{
    {"mean", "mean"},
    {"median", "median"},
    {"min", "min"},
    {"max", "max"},
    {"std", "std"},
    {"sum", "sum"},
    {"count", "count"},
    {"nunique", "nunique"},
    {"bfill", "bfill"},
    {"ffill", "ffill"},
    {"first", "first"},
    {"last", "last"},
    {"var", "var"},
    {"pad", "ffill"},  // the library's older name for ffill
}};
constexpr const char* kOpenHighLowClose = "ohlc";

// Texts are compared with Python's equality (a text that has no UTF-8 form, such as a lone
// surrogate from a JSON record, is simply no match); any value that is not a text, a missing
// one included, selects open-high-low-close.
const char* aggregation_method(py::handle word) {
    if (py::isinstance<py::str>(word)) {
        for (const Aggregation& a : kAggregations)
            if (word.equal(py::str(a.word.data(), a.word.size()))) return a.method;
    }
    return kOpenHighLowClose;
}

bool ids_named(py::handle ids) { return !ids.is_none() && !py::str("none").equal(ids); }

py::object resample(Call& c) {
    py::object self = c.self();
    py::object X = c["X"];
    py::object ids = self.attr("timeseries_ids");
    const bool with_ids = ids_named(ids);
    // Every column is aggregated.
    require_unique_columns("ResamplingTransformer", X);
    // Settings are checked before the id columns leave the caller's frame.
    require_frequency("ResamplingTransformer", "resamplingMethod", self.attr("resampling_method"));
    if (with_ids) require_columns("ResamplingTransformer", X, named_columns(ids), "timeseries_ids");

    // The id columns are set aside and removed from the caller's frame.
    py::object time_series_column;
    if (with_ids) {
        time_series_column = X[ids];
        py::dict drop;
        drop["axis"] = 1;
        drop["inplace"] = true;
        X.attr("drop")(ids, **drop);
    }

    py::object resampler = X.attr("resample")(self.attr("resampling_method"));
    py::object result = resampler.attr(aggregation_method(self.attr("aggregation_function")))();

    if (with_ids) {
        // One series per frame: every row gets the series' id values back.
        const bool has_rows = py::len(time_series_column) > 0;
        for (py::handle id : ids) {
            py::object column = time_series_column[id];
            result[id] = has_rows ? column.attr("iloc")[py::int_(0)] : column.attr("to_numpy")();
        }
    }

    result = result.attr("dropna")();
    self.attr("get_index") = result.attr("index");

    py::dict kinds;
    kinds["include"] = py::make_tuple("float32", "float64");
    py::object float_cols = result.attr("select_dtypes")(**kinds).attr("columns");
    for (py::handle col : float_cols)
        result[col] = result[col].attr("astype")("float64").attr("round")(3);
    return result;
}

// The aggregation and the target frequency, read from `resampling_obj`.
void derive(py::handle self) {
    py::object config = self.attr("resampling_obj");
    py::object aggregation = config["aggregationFunction"];
    py::object method = config["resamplingMethod"];
    self.attr("aggregation_function") = aggregation;
    self.attr("resampling_method") = method;
}

void define_resampling_transformer(const Module& mod) {
    py::object base = import("sklearn.base");
    ClassBuilder cls(mod, "ResamplingTransformer",
                     {base.attr("BaseEstimator"), base.attr("TransformerMixin")},
                     "Resamples a time-indexed frame to `resamplingMethod`, aggregating each bin "
                     "by `aggregationFunction`; series-id columns come back as constants.");
    cls.def("__init__", {arg("self"), arg("logger"), arg("resampling_obj"), arg("timeseries_ids")},
            [](Call& c) -> py::object {
                py::object self = c.self();
                self.attr("logger") = c["logger"];
                self.attr("resampling_obj") = c["resampling_obj"];
                derive(self);
                self.attr("get_index") = py::list();
                self.attr("timeseries_ids") = c["timeseries_ids"];
                return py::none();
            });
    def_set_params(cls, {"resampling_obj"}, derive);
    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none())},
            [](Call& c) -> py::object { return c.self(); });
    cls.def("fit_transform", {arg("self"), arg("X"), arg("y", py::none()), varkw("fit_params")},
            fit_then_transform);
    cls.def("transform", {arg("self"), arg("X", py::none()), arg("y", py::none())},
            [](Call& c) -> py::object { return c.self().attr("_resampling")(c["X"]); });
    cls.def("_resampling", {arg("self"), arg("X")}, resample);
    cls.build();
}

}  // namespace

PYBIND11_MODULE(resampling, m) {
    init(m);
    Module mod(m);
    define_resampling_transformer(mod);
}
