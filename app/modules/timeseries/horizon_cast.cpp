// The forecaster: forecasts a time series with a task's stored model, over a date window
// for SARIMAX and Prophet models and over a number of steps for Darts models, and brings
// the forecast back to the scale of the data.
#include "horizon_cast_internal.hpp"
#include "series_steps.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace horizon_cast {

Family family_of(py::handle algorithm) {
    py::object word = algorithm.attr("lower")();
    if (word.attr("startswith")("sarimax").cast<bool>()) return Family::sarimax;
    if (word.attr("startswith")("prophet").cast<bool>()) return Family::prophet;
    return Family::darts;
}

namespace {

const char* const kFailure = "Error occurred while calculating forecast {}";

// The two Darts words whose forecast is a number of steps and so needs no date window.
bool skips_window(py::handle algorithm) {
    return algorithm.equal(py::str("Random Forest")) || algorithm.equal(py::str("Linear Regression Ts"));
}

py::object forecast(const Module& mod, Call& c) {
    py::object self = c.self();
    Request r{self, c["start_date"], c["end_date"], py::none(), c["exog_variables"],
              c["timeseries_ids"], c["selected_timeseries_group"], c["n_steps"]};
    if (timeseries::selects_no_series(r.group)) r.group = py::none();
    py::object logger = r.logger();

    // The model file holds the model itself or a pipeline of a target step and the model.
    py::object model = mod("read_object")(self.attr("model_filepath"));
    const bool no_model = timeseries::unreadable(model);
    py::object target_step = py::none();
    if (py::isinstance(model, mod("Pipeline"))) {
        py::object steps = model.attr("named_steps");
        target_step = steps[py::str("target_transform")];
        model = steps[py::str("model")];
    }
    logger.attr("info")(py::str("Forecasting model: {}").attr("format")(model));

    r.freq = c["resampling_method"];
    if (r.freq.is_none())
        r.freq = self.attr("X_test").attr("index").attr("get_level_values")(0).attr("inferred_freq");

    return guard(
        [&]() -> py::object {
            if (no_model) timeseries::raise_unreadable(model, self.attr("model_filepath"), "model");
            r.timeseries_ids = id_columns(r.timeseries_ids);
            if (!r.start_date.is_none() || !r.end_date.is_none()) {
                // Dates are read against the hold-out rows' time values; a call of the two Darts
                // words that need no window may come without dates.
                py::object times = self.attr("X_test").attr("index").attr("get_level_values")(0);
                r.start_date = window_date(mod, r.start_date, times);
                r.end_date = window_date(mod, r.end_date, times);
            }
            py::object algorithm = self.attr("algorithm");
            if (!skips_window(algorithm)) {
                py::object refusal = window_refusal(mod, r);
                if (refusal) {
                    logger.attr("info")(refusal);
                    return refusal;
                }
            }
            const Family family = family_of(algorithm);
            py::object raw;
            if (family == Family::sarimax) {
                raw = sarimax_forecast(mod, r, model);
                // A window without a date the model forecasts is answered in words.
                if (py::isinstance<py::str>(raw)) {
                    logger.attr("info")(raw);
                    return raw;
                }
            } else if (family == Family::prophet) {
                raw = prophet_forecast(mod, r, model);
            } else {
                // A Darts failure is answered with its own text, logged once here.
                bool failed = false;
                raw = guard([&]() { return darts_forecast(mod, r, model, target_step); },
                            [&](const Failure& f) -> py::object {
                                failed = true;
                                logger.attr("exception")(f.value, py::arg("exc_info") = f.exc_info());
                                return py::str(f.brief());
                            });
                if (failed) return raw;
            }
            return restore(mod, r, family, raw, target_step);
        },
        [&](const Failure& f) -> py::object {
            const std::string text = f.brief();
            log_exception(logger, str(py::str(kFailure).attr("format")(text)), f);
            return py::str(text);
        });
}

void define_get_forecast(const Module& mod) {
    ClassBuilder cls(mod, "GetForecast", {},
                     "Forecasts with the stored model at `model_filepath` and undoes the target "
                     "transformations of the task pipeline at `pipeline` and of the model.");
    cls.def("__init__",
            {arg("self"), arg("logger"), arg("model_filepath"), arg("X_test"), arg("X_train"),
             arg("dep_variable"), arg("algorithm"), arg("pipeline"), arg("entire_data")},
            [](Call& c) -> py::object {
                py::object self = c.self();
                for (const char* name : {"logger", "model_filepath", "X_test", "X_train", "dep_variable",
                                         "algorithm", "pipeline", "entire_data"})
                    self.attr(name) = c[name];
                return py::none();
            });
    cls.def("horizon_cast",
            {arg("self"), arg("start_date"), arg("end_date"), arg("resampling_method", py::none()),
             arg("exog_variables", py::none()), arg("timeseries_ids", py::none()),
             arg("selected_timeseries_group", py::none()), arg("n_steps", py::none())},
            [mod](Call& c) { return forecast(mod, c); },
            "The forecast on the scale of the data (a series by window date for SARIMAX, Prophet's "
            "prediction frame from start_date on, a frame by time for Darts; values rounded to 4 "
            "places), or a message text.");
    cls.build();
}

}  // namespace
}  // namespace horizon_cast

PYBIND11_MODULE(horizon_cast, m) {
    init(m);
    Module mod(m);
    mod.import("np", "numpy");
    mod.import("pd", "pandas");
    mod.import_from("Pipeline", "sklearn.pipeline", "Pipeline");
    mod.import_from("read_object", "modules.readwritedata.artifact_io", "read_object");
    mod.import_from("get_sliced_multi_index_df", "modules.predict.flow_aids", "get_sliced_multi_index_df");
    mod.import_from("NumericalTransformation", "orvalis", "NumericalTransformation");
    horizon_cast::define_get_forecast(mod);
}
