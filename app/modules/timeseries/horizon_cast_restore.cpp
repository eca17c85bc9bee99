// Brings a raw forecast back to the scale of the data. Training applied the task
// pipeline's logarithm first and the model's target step to its result, so the target
// step is undone first and the logarithm after it.
#include "horizon_cast_internal.hpp"
#include "series_steps.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace horizon_cast {

namespace {

// The logarithmic stationarity step of the task pipeline's data preparation, or null.
py::object pipeline_log_step(const Module& mod, py::handle pipeline) {
    py::object named = pipeline.attr("named_steps");
    if (!named.attr("__contains__")("training_data_prep").cast<bool>()) return py::object();
    py::object prep = named[py::str("training_data_prep")];
    py::object steps = py::isinstance(prep, mod("Pipeline"))
                           ? py::object(prep.attr("named_steps"))
                           : py::object(prep.attr("transformer_class").attr("named_steps"));
    return timeseries::log_step(steps);
}

// The target step's inverse of one column as a flat array of its values in row order.
py::object inverse_values(const Module& mod, py::handle target_step, py::handle column) {
    return mod("np").attr("ravel")(target_step.attr("inverse_transform")(column));
}

// Undoes a group-wise target step on the forecast of the selected series: the series key is
// written into the id columns, the step inverts that series with its own fitted copy, and
// the dependent column takes the result by time.
void inverse_by_series(const Request& r, py::handle forecast, py::handle target_step, py::handle dep) {
    py::list ids = builtin("list")(r.timeseries_ids);
    if (ids.size() == 1) {
        forecast[ids[0]] = r.group;
    } else {
        for (size_t i = 0; i < ids.size(); ++i) forecast[ids[i]] = r.group[py::int_(i)];
    }
    py::list columns = builtin("list")(ids);  // a new list
    columns.append(py::str(dep));
    py::object inverted = target_step.attr("inverse_transform")(forecast[columns]);
    inverted.attr("index") = inverted.attr("index").attr("get_level_values")(0);
    forecast[dep] = inverted.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
}

void drop_present_ids(const Request& r, py::handle forecast) {
    py::list present;
    py::object columns = forecast.attr("columns");
    for (py::handle id : r.timeseries_ids)
        if (columns.contains(id)) present.append(id);
    if (present.size() > 0) forecast.attr("drop")(py::arg("columns") = present, py::arg("inplace") = true);
}

}  // namespace

py::object restore(const Module& mod, const Request& r, Family family, py::object forecast,
                   py::handle target_step) {
    py::object np = mod("np");
    py::object dep = r.self.attr("dep_variable");
    py::object pipeline = mod("read_object")(r.self.attr("pipeline"));
    if (timeseries::unreadable(pipeline))
        timeseries::raise_unreadable(pipeline, r.self.attr("pipeline"), "task pipeline");
    py::object log_step = pipeline_log_step(mod, pipeline);
    // Prophet's band is restored as its forecast is, so that it surrounds the forecast.
    const char* const prophet_columns[] = {"yhat", "yhat_lower", "yhat_upper"};

    if (!target_step.is_none()) {
        if (family == Family::sarimax) {
            py::list labels(forecast.attr("index"));
            forecast = mod("pd").attr("Series")(inverse_values(mod, target_step, forecast),
                                                py::arg("index") = labels);
        } else if (family == Family::prophet) {
            for (const char* column : prophet_columns)
                forecast[py::str(column)] = inverse_values(mod, target_step, forecast[py::str(column)]);
        } else {
            if (py::isinstance(target_step, mod("NumericalTransformation")))
                forecast[dep] = inverse_values(mod, target_step, forecast[dep]);
            else
                inverse_by_series(r, forecast, target_step, dep);
            drop_present_ids(r, forecast);
        }
    }

    if (log_step) {
        py::object scalar = log_step.attr("stationarity_obj")[py::str("scalar")];
        auto undo = [&](py::handle values) -> py::object { return np.attr("exp")(values) - scalar; };
        if (family == Family::sarimax)
            forecast = undo(forecast);
        else if (family == Family::prophet)
            for (const char* column : prophet_columns) forecast[py::str(column)] = undo(forecast[py::str(column)]);
        else
            forecast[dep] = undo(forecast[dep]);
    }
    return forecast.attr("round")(4);
}

}  // namespace horizon_cast
