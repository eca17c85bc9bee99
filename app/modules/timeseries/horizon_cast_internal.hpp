// Declarations shared by the files of the forecaster module.
#pragma once

#include "pyhost/pyhost.hpp"

namespace horizon_cast {

namespace py = pybind11;

inline constexpr const char* small_window_message =
    "Forecasting date window is very small, please select larger window !";
inline constexpr const char* behind_data_message =
    "Forecast date selection should be ahead from the last date of given dataset";

enum class Family { sarimax, prophet, darts };

// SARIMAX when the algorithm word lower-cased starts with "sarimax", else Prophet when it
// starts with "prophet", else the Darts models.
Family family_of(py::handle algorithm);

// One forecast call: the forecaster object and the call's arguments.
struct Request {
    py::object self;
    py::object start_date, end_date, freq;
    py::object exog_variables, timeseries_ids, group, n_steps;
    py::object logger() const { return self.attr("logger"); }
};

// The window's dates: start to end at the call's frequency (daily without one).
py::object window_dates(const pyhost::Module& mod, const Request& r);

// A window date as the date index reads the data's dates: a date with a time zone against
// time values without one (the index step cut them to the dates of their own zone) is read
// as its own wall-clock time, so "2016-06-01T00:00:00+02:00" is 2016-06-01; against time
// values with a zone it is taken to that zone. None and dates that need no change come back
// as they were.
py::object window_date(const pyhost::Module& mod, py::handle value, py::handle times);

// The series id columns of a call: None and the text "none" (what a request may hold for a
// task of one series) mean none, as an empty list does; any other value is the call's own.
py::object id_columns(py::handle timeseries_ids);

// The message that refuses the window, or a null handle when the window may be forecast.
py::object window_refusal(const pyhost::Module& mod, const Request& r);

// The raw forecasts of the three families, in the scale the model was trained on. A
// SARIMAX model whose sample has dates with a frequency forecasts the dates of its own grid
// that lie in the window (the periods after its sample through the window's last date); when
// none of them gets a forecast the answer is a message text naming the window and the
// model's frequency. A model without such dates labels its forecasts with the window's dates
// by position and says so in a warning.
py::object sarimax_forecast(const pyhost::Module& mod, const Request& r, py::handle model);
py::object prophet_forecast(const pyhost::Module& mod, const Request& r, py::handle model);
// Replaces r.group by its normalised key; raises what goes wrong. The selected series'
// history is brought to the model's scale with `target_step` (None: already there).
py::object darts_forecast(const pyhost::Module& mod, Request& r, py::handle model, py::handle target_step);

// The forecast on the scale of the data, numbers rounded to 4 places.
py::object restore(const pyhost::Module& mod, const Request& r, Family family, py::object forecast,
                   py::handle target_step);

}  // namespace horizon_cast
