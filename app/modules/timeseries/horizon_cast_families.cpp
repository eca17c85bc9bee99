// The date window and the raw forecast of each model family.
#include "horizon_cast_internal.hpp"
#include "series_steps.hpp"

#include "pyhost/host_maps.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace horizon_cast {

py::object window_dates(const Module& mod, const Request& r) {
    return mod("pd").attr("date_range")(py::arg("start") = r.start_date, py::arg("end") = r.end_date,
                                        py::arg("freq") = r.freq);
}

py::object window_date(const Module& mod, py::handle value, py::handle times) {
    if (value.is_none()) return py::none();
    py::object date = mod("pd").attr("Timestamp")(value);
    py::object zone = py::getattr(date, "tz", py::none());
    py::object data_zone = py::getattr(times, "tz", py::none());
    if (zone.is_none() && data_zone.is_none()) return py::reinterpret_borrow<py::object>(value);
    if (data_zone.is_none()) return date.attr("tz_localize")(py::none());
    if (zone.is_none()) return date.attr("tz_localize")(data_zone);
    return date.attr("tz_convert")(data_zone);
}

py::object id_columns(py::handle timeseries_ids) {
    if (timeseries_ids.is_none() || timeseries_ids.equal(py::str("none"))) return py::list();
    return py::reinterpret_borrow<py::object>(timeseries_ids);
}

py::object window_refusal(const Module& mod, const Request& r) {
    py::object dates = window_dates(mod, r);
    if (py::len(dates) == 0) return py::str(small_window_message);
    // Whole days from midnight of the last hold-out date to the window's first date,
    // rounded down: a window that starts any time on that last day passes.
    py::object times = r.self.attr("X_test").attr("index").attr("get_level_values")(0);
    py::object last_day = mod("pd").attr("Timestamp")(times[py::int_(-1)]).attr("normalize")();
    py::object days = (py::object(dates[py::int_(0)]) - last_day).attr("days");
    if (days.cast<long long>() < 0) return py::str(behind_data_message);
    return py::object();
}

namespace {

// The dates of the model's own sample when they are dates with a frequency (statsmodels
// keeps them on its data, inferring a frequency the index lacks); a null handle otherwise.
py::object sample_dates(const Module& mod, py::handle model) {
    py::object data = py::getattr(model, "data", py::none());
    py::object dates = data.is_none() ? py::none() : py::getattr(data, "dates", py::none());
    if (!py::isinstance(dates, mod("pd").attr("DatetimeIndex")) || py::len(dates) == 0) return py::object();
    if (dates.attr("freq").is_none()) return py::object();
    return dates;
}

// The window on the model's own grid: the sample's dates and the periods after the sample
// that lie between the window's start and end, whatever frequency the request names.
py::object grid_window(const Module& mod, const Request& r, py::handle sample) {
    py::object pd = mod("pd");
    py::object start = pd.attr("Timestamp")(r.start_date), end = pd.attr("Timestamp")(r.end_date);
    py::object from_start = sample.attr("__ge__")(start).attr("__and__")(sample.attr("__le__")(end));
    py::object after = pd.attr("date_range")(py::arg("start") = sample[py::int_(-1)], py::arg("end") = end,
                                             py::arg("freq") = sample.attr("freq"));
    after = after[py::slice(py::int_(1), py::none(), py::none())];
    return sample[from_start].attr("append")(after[after.attr("__ge__")(start)]);
}

// A date as people write it: the calendar date alone when it is midnight.
std::string date_text(py::handle date) {
    py::object stamp = import("pandas").attr("Timestamp")(date);
    if (stamp.equal(stamp.attr("normalize")())) return str(stamp.attr("date")());
    return str(stamp);
}

py::object no_forecast_message(const Request& r, py::handle sample) {
    return py::str("No date of the window from {} to {} has a forecast: the model forecasts the dates of its "
                   "own frequency {} that follow {}, the last date it was fitted on, and none of them lies "
                   "in the window.")
        .attr("format")(date_text(r.start_date), date_text(r.end_date), sample.attr("freqstr"),
                        date_text(sample[py::int_(-1)]));
}

// The forecast of each window date by a model whose sample has dated periods: the periods
// after the sample through the window's last date are forecast, their exogenous values taken
// from the hold-out rows of the same date (zero where the hold-out has no row), and every
// window date gets the value forecast for it. A window date inside the sample has no
// forecast and stays empty.
py::object dated_forecast(const Module& mod, py::handle model, py::handle sample, py::handle window,
                          py::object exog_rows) {
    py::object pd = mod("pd");
    py::object last = window[py::int_(-1)];
    // The periods after the sample, through the window's last date.
    py::object periods = pd.attr("date_range")(py::arg("start") = sample[py::int_(-1)], py::arg("end") = last,
                                               py::arg("freq") = sample.attr("freq"));
    py::object ahead = periods[py::slice(py::int_(1), py::none(), py::none())];
    if (py::len(ahead) == 0)
        return pd.attr("Series")(mod("np").attr("nan"), py::arg("index") = window, py::arg("dtype") = "float64",
                                 py::arg("name") = "predicted_mean");
    py::dict kw;
    kw["steps"] = py::len(ahead);
    if (!exog_rows.is_none()) {
        py::dict keep;
        keep["keep"] = "last";
        exog_rows = exog_rows.attr("loc")[exog_rows.attr("index").attr("duplicated")(**keep).attr("__invert__")()];
        kw["exog"] = exog_rows.attr("reindex")(ahead, py::arg("fill_value") = 0);
    }
    kw["index"] = ahead;
    py::object answer = model.attr("get_forecast")(**kw);
    py::object mean = py::hasattr(answer, "predicted_mean")
                          ? py::object(answer.attr("predicted_mean"))
                          : pd.attr("Series")(mod("np").attr("ravel")(answer), py::arg("index") = ahead);
    return mean.attr("reindex")(window);
}

}  // namespace

py::object sarimax_forecast(const Module& mod, const Request& r, py::handle model) {
    py::object pd = mod("pd");
    py::object sample = sample_dates(mod, model);
    py::object dates = sample ? grid_window(mod, r, sample) : window_dates(mod, r);
    if (sample && py::len(dates) == 0) return no_forecast_message(r, sample);
    const size_t steps = py::len(dates);
    py::object exog = r.exog_variables;
    const bool with_exog = py::isinstance<py::list>(exog) && py::len(exog) > 0;
    py::object holdout = r.self.attr("X_test");
    if (steps >= py::len(holdout)) {
        // Rows for the window's dates below the hold-out rows, zero in the exogenous columns.
        py::object columns = exog.is_none() ? py::list() : exog;
        py::object zeros = pd.attr("DataFrame")(
            mod("np").attr("zeros")(py::make_tuple(steps, py::len(columns))), py::arg("index") = dates,
            py::arg("columns") = columns);
        py::list fragments;
        fragments.append(holdout);
        fragments.append(zeros);
        r.self.attr("X_test") = pd.attr("concat")(fragments);
    }
    if (sample) {
        py::object forecast =
            dated_forecast(mod, model, sample, dates, with_exog ? py::object(holdout[exog]) : py::none());
        if (!forecast.attr("notna")().attr("any")().cast<bool>()) return no_forecast_message(r, sample);
        return forecast;
    }

    // Without sample dates the model can only count periods: the window's dates label the
    // periods that follow its sample.
    r.logger().attr("warning")(
        py::str("The SARIMAX model was fitted without dates of a frequency: its forecasts of the {} periods "
                "after its sample are labelled with the window's dates from {} to {} by position.")
            .attr("format")(steps, date_text(dates[py::int_(0)]), date_text(dates[py::int_(-1)])));
    py::dict kw;
    kw["steps"] = steps;
    if (with_exog)
        kw["exog"] = r.self.attr("X_test")[exog].attr("iloc")[py::slice(0, static_cast<py::ssize_t>(steps), 1)];
    kw["index"] = dates;
    // statsmodels warns on every such call that the index is used internally only: the
    // warning line above says what it means for the forecast, once.
    py::object answer = ignoring_warning(
        "Because the model data", import("statsmodels.tools.sm_exceptions").attr("ValueWarning"),
        [&]() { return model.attr("get_forecast")(**kw); });
    return py::hasattr(answer, "predicted_mean") ? py::object(answer.attr("predicted_mean")) : answer;
}

py::object prophet_forecast(const Module& mod, const Request& r, py::handle model) {
    py::object pd = mod("pd");
    py::object index = r.self.attr("X_test").attr("index");
    if (py::isinstance(index, pd.attr("MultiIndex")))
        raise(PyExc_ValueError,
              "A Prophet model forecasts one series, but the hold-out rows hold several (they are indexed by "
              "time and series ids): a grouped task cannot be forecast with a Prophet model.");
    py::object dates = pd.attr("date_range")(py::arg("start") = index[py::int_(-1)],
                                             py::arg("end") = r.end_date, py::arg("freq") = r.freq);
    py::dict columns;
    columns["ds"] = dates;
    py::object prediction = model.attr("predict")(pd.attr("DataFrame")(columns));
    py::object from_start = prediction[py::str("ds")].attr("ge")(pd.attr("to_datetime")(r.start_date));
    return prediction.attr("loc")[from_start].attr("copy")();
}

namespace {

// The history's dependent column in the scale the model was fitted on: through the model's
// target step, or for a group-wise one through the selected series' own fitted copy.
void to_model_scale(const Module& mod, const Request& r, py::handle rows, py::handle dep, py::handle target_step) {
    if (target_step.is_none()) return;
    py::object scaled;
    if (py::isinstance(target_step, mod("NumericalTransformation"))) {
        scaled = target_step.attr("transform")(rows[dep]);
    } else {
        py::list column;
        column.append(dep);
        scaled = target_step.attr("_transformer_dict")[r.group].attr("transform")(rows[column].attr("copy")());
        if (py::isinstance(scaled, mod("pd").attr("DataFrame")))
            scaled = scaled.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
    }
    rows[dep] = mod("np").attr("ravel")(scaled);
}

}  // namespace

py::object darts_forecast(const Module& mod, Request& r, py::handle model, py::handle target_step) {
    py::object time_series = import("darts").attr("TimeSeries");
    py::object self = r.self;
    py::object dep = self.attr("dep_variable");

    // The exogenous names that are no series ids, in the order given, each once.
    py::object ids = builtin("set")(r.timeseries_ids);
    py::list exog_names;
    for (py::handle name : r.exog_variables)
        if (!ids.contains(name) && !exog_names.contains(name)) exog_names.append(name);

    py::object target = py::none(), covariates = py::none();
    if (!r.group.is_none()) {
        r.group = timeseries::series_key(r.group);
        py::list columns = builtin("list")(exog_names);  // a new list
        columns.append(dep);
        py::object rows = mod("get_sliced_multi_index_df")(self.attr("entire_data")[columns],
                                                          py::arg("index_grp") = r.group,
                                                          py::arg("ignore_level") = 0)
                               .attr("copy")();
        to_model_scale(mod, r, rows, dep, target_step);
        py::object series = time_series.attr("from_dataframe")(rows, py::arg("fill_missing_dates") = true,
                                                               py::arg("fillna_value") = 0);
        target = series[dep];
        if (py::len(exog_names) > 0) covariates = series[exog_names];
    }
    py::object predicted = model.attr("predict")(py::arg("n") = r.n_steps, py::arg("series") = target,
                                                 py::arg("past_covariates") = covariates);
    return predicted.attr("pd_dataframe")();
}

}  // namespace horizon_cast
