// The forecast chart: rebuilds the training and hold-out rows of a time-series task from
// its stored data, split indexes and pipeline, obtains the forecast and returns it with its
// chart as plain data.
#include "horizon_chart_internal.hpp"
#include "series_steps.hpp"

#include "pyhost/host_maps.hpp"
#include "pyhost/task_rows.hpp"

#include "kernels/feature_columns.hpp"
#include "pyhost/quoting.hpp"

#include <array>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pyhost;

namespace horizon_chart {

py::object field(py::handle request, const char* key) {
    return required_or(PyExc_ValueError, request, key, "The request");
}

namespace {

const char* const kRenderFailure = "Could not render the plot.";
const char* const kFailure = "There is an error in plot forecast.: {0}";

// The display text of a frequency code; other values stay as they are.
py::object frequency_label(py::handle code) {
    static const std::pair<const char*, const char*> labels[] = {
        {"W", "W (Weekly)"},           {"M", "M (Month end)"},
        {"MS", "MS (Month start)"},    {"A", "A (Year end)"},
        {"AS", "AS, YS (Year start)"}, {"YS", "AS, YS (Year start)"},
        {"D", "D (Calendar day)"}};
    for (const auto& [word, label] : labels)
        if (py::isinstance<py::str>(code) && code.equal(py::str(word))) return py::str(label);
    return py::reinterpret_borrow<py::object>(code);
}

py::object get(py::handle request, const char* key, py::object fallback) {
    return request.attr("get")(key, fallback);
}

// The names of the requested exogenous features; a request without the key gains it as null.
py::list requested_features(py::handle request) {
    py::list names;
    if (!request.attr("__contains__")("exogVariables").cast<bool>()) {
        request[py::str("exogVariables")] = py::none();
        return names;
    }
    py::object entries = request[py::str("exogVariables")];
    if (entries.is_none()) return names;
    for (py::handle entry : entries) {
        names.append(required_or(PyExc_ValueError, entry, "colName", "An entry of the request's 'exogVariables'"));
    }
    return names;
}

// The hold-out columns that stem from the requested features, in column order.
py::list exogenous_columns(py::handle X_test, py::handle features) {
    py::list columns(X_test.attr("columns").attr("tolist")());
    std::vector<std::string> names, wanted;
    for (py::handle c : columns) names.push_back(str(c));
    for (py::handle f : features) wanted.push_back(str(f));
    py::list out;
    for (std::size_t i : ov::kernels::columns_from_features(names, wanted)) out.append(columns[i]);
    return out;
}

// The date column named by the index step, whose setting must be readable.
py::object index_column_of(py::handle index_step) {
    py::object function_step = import("sklearn.preprocessing").attr("FunctionTransformer");
    py::object params = py::isinstance(index_step, function_step)
                            ? py::object(index_step.attr("get_params")())
                            : py::object(index_step.attr("transformer_class").attr("get_params")());
    py::object settings = params.attr("get")("kw_args");
    if (settings.is_none() || !settings.attr("__contains__")("index_column").cast<bool>())
        raise(PyExc_ValueError, "The task pipeline's step compute_index has no setting 'index_column' naming "
                                "the date column.");
    return settings[py::str("index_column")];
}

// Refuses a data file that leaves no history: no rows, or none with a date in the date
// column (the index step keeps only dated rows).
void require_dated_rows(py::handle data, py::handle path, py::handle index_column) {
    if (py::len(data) == 0)
        raise(PyExc_ValueError, str(py::str("The data file '{}' has no rows: there is no history to forecast from.")
                                        .attr("format")(quote_str(path, kQuoteLimit))));
    if (!data.attr("columns").attr("__contains__")(index_column).cast<bool>()) return;
    if (!data[index_column].attr("notna")().attr("any")().cast<bool>())
        raise(PyExc_ValueError, str(py::str("No row of the data file '{}' has a date in the date column {}: "
                                            "there is no history to forecast from.")
                                        .attr("format")(quote_str(path, kQuoteLimit), quote_repr(index_column))));
}

// The object stored at the path the request gives under `key`.
py::object read_stored(const Module& mod, py::handle request, const char* key, const char* what) {
    py::object path = field(request, key);
    py::object stored = mod("read_object")(path);
    if (timeseries::unreadable(stored)) timeseries::raise_unreadable(stored, path, what);
    return stored;
}

// The named steps of the data preparation that served the selected series: the step
// itself when it is one pipeline, else its fitted copy for that series.
py::object preparation_steps(py::handle prep, py::handle group) {
    if (py::isinstance(prep, import("sklearn.pipeline").attr("Pipeline"))) return prep.attr("named_steps");
    py::object copies = prep.attr("_transformer_dict");
    if (group.is_none())
        raise(PyExc_ValueError, "The task's data preparation is fitted per series and the request selects "
                                "none: 'selectedTimeseriesGroup' must name the series to chart.");
    if (!copies.attr("__contains__")(group).cast<bool>())
        raise(PyExc_ValueError, str(py::str("The task's data preparation has no series {}: "
                                            "'selectedTimeseriesGroup' names a series the task does not hold.")
                                        .attr("format")(quote_repr(group))));
    return copies[group].attr("named_steps");
}

// The rows of `data` whose index labels are among `labels`, in the order of `data`.
py::object rows_among(py::handle data, py::handle labels) {
    return data.attr("loc")[data.attr("index").attr("isin")(labels)].attr("copy")();
}

// The outside GPU forecaster's answer; any failure on its way is answered with the
// render-failure text at once, without logging.
py::object gpu_forecast(py::handle logger, py::handle request, py::handle model_path) {
    return guard(
        [&]() -> py::object {
            py::object engine = import("modules.predict.rapids_infer_engine").attr("RapidsPerformPrediction");
            py::object forecaster = engine(logger, py::arg("algo_type") = "timeseries",
                                           py::arg("task_pipeline_filepath") = py::none(),
                                           py::arg("target_name") = request[py::str("depVariable")]);
            return forecaster.attr("horizon_cast")(
                py::arg("model_path") = model_path, py::arg("min_date") = request[py::str("startDate")],
                py::arg("max_date") = request[py::str("endDate")], py::arg("freq") = "D");
        },
        [](const Failure&) -> py::object { return py::str(kRenderFailure); });
}

py::object plot(const Module& mod, py::handle self, py::handle request) {
    py::object logger = self.attr("logger");
    py::list features = requested_features(request);

    py::object data = read_stored(mod, request, "filename", "data");
    py::object split = read_stored(mod, request, "indexPath", "split indexes");
    py::object pipeline = read_stored(mod, request, "trainPipeFilePath", "task pipeline");
    py::object dep = field(request, "depVariable");

    py::object helpers = mod("PipelineHelpers")(py::none());
    helpers.attr("pipeline") = pipeline;
    py::object index_step = helpers.attr("get_named_transformer")("compute_index");

    History h{py::none(), py::none(), frequency_label(get(request, "frequency", py::str("none")))};
    if (index_step.is_none())
        raise(PyExc_ValueError, "The task pipeline has no step compute_index: the rows cannot be indexed by date.");
    py::object data_path = field(request, "filename");
    require_dated_rows(data, data_path, index_column_of(index_step));
    data = transform_task_rows(pipeline, data);
    if (py::len(data) == 0)
        raise(PyExc_ValueError, str(py::str("No row of the data file '{}' is left after the task pipeline's steps: "
                                            "there is no history to forecast from.")
                                        .attr("format")(data_path)));
    py::object X_train = rows_among(data, split[py::str("train")]);
    h.X_test = rows_among(data, split[py::str("holdout")]);

    py::object timeseries_ids = get(request, "timeseriesIds", py::none());
    h.group = timeseries::series_key(get(request, "selectedTimeseriesGroup", py::none()));
    py::object n_steps = get(request, "nSteps", py::int_(1));

    // The history comes back from the logarithm of the data preparation; for a multi-series
    // task the selected series' fitted step serves every row.
    std::array<py::object, 3> model_scale;  // hold-out, training and all rows for the forecaster
    py::object named = pipeline.attr("named_steps");
    if (named.attr("__contains__")("training_data_prep").cast<bool>()) {
        py::object steps = preparation_steps(named[py::str("training_data_prep")], h.group);
        py::object log_step = timeseries::log_step(steps);
        if (log_step) {
            // The model was fitted on the logarithm: the forecaster keeps the frames in that
            // scale (its inputs and history), the chart shows the values of the data.
            model_scale = {h.X_test.attr("copy")(), X_train.attr("copy")(), data.attr("copy")()};
            h.X_test = log_step.attr("inverse_transform")(h.X_test);
            X_train = log_step.attr("inverse_transform")(X_train);
            data = log_step.attr("inverse_transform")(data);
        }
    }
    if (!model_scale[0]) model_scale = {h.X_test, X_train, data};

    py::list exog_columns = exogenous_columns(h.X_test, features);

    py::object forecast_model_path = get(request, "forecastModelPath", py::none());
    const bool single_model = timeseries_ids.is_none() || timeseries_ids.equal(py::str("none")) ||
                              forecast_model_path.is_none();
    py::object model_path = single_model ? field(request, "modelPath") : forecast_model_path;

    py::object forecast;
    if (model_path.attr("endswith")("pickle").cast<bool>()) {
        forecast = gpu_forecast(logger, request, model_path);
    } else {
        py::object forecaster = mod("GetForecast")(logger, model_path, model_scale[0], model_scale[1], dep,
                                                   field(request, "algorithm"), field(request, "trainPipeFilePath"),
                                                   model_scale[2]);
        forecast = forecaster.attr("horizon_cast")(
            field(request, "startDate"), field(request, "endDate"), field(request, "resamplingMethod"),
            exog_columns, py::arg("timeseries_ids") = timeseries_ids,
            py::arg("selected_timeseries_group") = h.group, py::arg("n_steps") = n_steps);
    }
    if (py::isinstance<py::str>(forecast)) return forecast;
    return chart(mod, request, forecast, h);
}

void define_plot_forecast(const Module& mod) {
    ClassBuilder cls(mod, "PlotForecast", {}, "Forecasts a time-series task and charts the forecast with its history.");
    cls.def("__init__", {arg("self"), arg("logger")}, [](Call& c) -> py::object {
        c.self().attr("logger") = c["logger"];
        return py::none();
    });
    cls.def("horizon_chart", {arg("self"), arg("forecasting_data")}, [mod](Call& c) -> py::object {
        py::object self = c.self();
        return guard([&]() { return plot(mod, self, c["forecasting_data"]); },
                     [&](const Failure& f) -> py::object {
                         log_exception(self.attr("logger"), str(py::str(kFailure).attr("format")(f.brief())), f);
                         return py::str(kRenderFailure);
                     });
    }, "The pair (forecast, chart record), the forecaster's message text, or \"Could not render the plot.\".");
    cls.build();
}

// The package this module belongs to, for the import of its sibling.
std::string package_of(const Module& mod) {
    std::string name = mod.name();
    return name.substr(0, name.rfind('.'));
}

}  // namespace
}  // namespace horizon_chart

PYBIND11_MODULE(horizon_chart, m) {
    init(m);
    Module mod(m);
    mod.import("json", "json");
    mod.import("cf", "cufflinks");
    mod.import("pd", "pandas");
    mod.import("go", "plotly.graph_objs");
    mod.import_from("read_object", "modules.readwritedata.artifact_io", "read_object");
    const std::string sibling = horizon_chart::package_of(mod) + ".horizon_cast";
    mod.import_from("GetForecast", sibling.c_str(), "GetForecast");
    mod("cf").attr("go_offline")();
    mod.import_from("get_sliced_multi_index_df", "modules.predict.flow_aids", "get_sliced_multi_index_df");
    mod.import_from("PipelineHelpers", "ov_core.flow_aids", "PipelineHelpers");
    horizon_chart::define_plot_forecast(mod);
}
