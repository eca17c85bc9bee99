// The chart of a forecast with the hold-out values of the target, as plain data: a band
// chart for a Prophet prediction frame, two lines for a Darts frame, and a frame plot for
// a series forecast.
#include "horizon_chart_internal.hpp"
#include "series_steps.hpp"

#include "pyhost/plain_data.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace horizon_chart {

namespace {

const char* const kBandFill = "rgba(68, 68, 68, 0.3)";

py::object layout(const Module& mod) {
    py::dict xaxis, yaxis;
    xaxis["title"] = "Date";
    yaxis["color"] = "black";
    return mod("go").attr("Layout")(py::arg("xaxis") = xaxis, py::arg("yaxis") = yaxis,
                                    py::arg("paper_bgcolor") = "rgba(0,0,0,0)",
                                    py::arg("plot_bgcolor") = "rgba(0,0,0,0)", py::arg("showlegend") = true);
}

// A marker of one colour whose outline has the given width.
py::dict outlined_marker(const char* color, int width) {
    py::dict line, marker;
    line["width"] = width;
    marker["color"] = color;
    marker["line"] = line;
    return marker;
}

// The values of a column or index as a list, so that the chart record holds plain numbers
// and texts rather than the chart library's encoded arrays.
py::object values(py::handle column) { return column.attr("tolist")(); }

py::object figure(const Module& mod, const py::list& traces) {
    return mod("go").attr("Figure")(py::arg("data") = traces, py::arg("layout") = layout(mod));
}

py::object prophet_figure(const Module& mod, py::handle request, py::handle forecast, const History& h) {
    py::object scatter = mod("go").attr("Scatter");
    py::object dep = field(request, "depVariable");
    py::object ds = values(forecast[py::str("ds")]), yhat = values(forecast[py::str("yhat")]);
    py::object lower = values(forecast[py::str("yhat_lower")]), upper = values(forecast[py::str("yhat_upper")]);

    auto bound = [&](const char* word, py::handle values) {
        py::object colour = field(request, "foreGround");
        py::dict marker, line;
        marker["color"] = colour;
        line["color"] = colour;
        return scatter(py::arg("name") = py::str(word) + py::str(dep), py::arg("x") = ds, py::arg("y") = values,
                       py::arg("mode") = "lines", py::arg("fill") = "tonexty", py::arg("marker") = marker,
                       py::arg("line") = line, py::arg("fillcolor") = kBandFill);
    };
    py::list traces;
    // Each bound fills towards the trace before it: the lower one towards the actual
    // values, the upper one towards the forecast.
    traces.append(scatter(py::arg("name") = dep, py::arg("x") = values(h.X_test.attr("index")),
                          py::arg("y") = values(h.X_test[dep]), py::arg("mode") = "markers",
                          py::arg("marker") = outlined_marker("orange", 1)));
    traces.append(bound("lower ", lower));
    traces.append(scatter(py::arg("name") = "forecast", py::arg("x") = ds, py::arg("y") = yhat,
                          py::arg("mode") = "lines", py::arg("marker") = outlined_marker("green", 3)));
    traces.append(bound("upper ", upper));
    return figure(mod, traces);
}

py::object darts_figure(const Module& mod, py::handle request, py::handle forecast, const History& h) {
    py::object scatter = mod("go").attr("Scatter");
    py::object dep = field(request, "depVariable");
    // The selected series of the hold-out rows; a single series is the hold-out frame itself.
    py::object actual = h.X_test;
    if (!h.group.is_none())
        actual = mod("get_sliced_multi_index_df")(h.X_test, py::arg("index_grp") = timeseries::series_key(h.group),
                                                  py::arg("ignore_level") = 0);
    py::list traces;
    traces.append(scatter(py::arg("name") = dep,
                          py::arg("x") = values(actual.attr("index").attr("get_level_values")(0)),
                          py::arg("y") = values(actual[dep]), py::arg("mode") = "lines",
                          py::arg("marker") = outlined_marker("orange", 1)));
    traces.append(scatter(py::arg("name") = "forecast", py::arg("x") = values(forecast.attr("index")),
                          py::arg("y") = values(forecast[dep]), py::arg("mode") = "lines",
                          py::arg("marker") = outlined_marker("green", 3)));
    return figure(mod, traces);
}

py::object series_figure(const Module& mod, py::handle request, py::handle forecast, const History& h) {
    forecast.attr("name") = "forecast";
    py::list columns;
    columns.append(h.X_test.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                       field(request, "depVariable"))]);
    columns.append(forecast);
    py::object frame = mod("pd").attr("concat")(columns, py::arg("axis") = 1);
    return frame.attr("iplot")(py::arg("kind") = "scatter", py::arg("asFigure") = true,
                               py::arg("layout") = layout(mod));
}

}  // namespace

py::object chart(const Module& mod, py::handle request, py::object forecast, const History& h) {
    py::object fig;
    if (py::isinstance(forecast, mod("pd").attr("DataFrame"))) {
        py::object algorithm = field(request, "algorithm");
        fig = algorithm.attr("lower")().attr("startswith")("prophet").cast<bool>()
                  ? prophet_figure(mod, request, forecast, h)
                  : darts_figure(mod, request, forecast, h);
    } else {
        fig = series_figure(mod, request, forecast, h);
    }
    // A request without a frequency has no title.
    if (!h.show_freq.is_none() && !h.show_freq.attr("__contains__")("none").cast<bool>())
        fig.attr("update_layout")(py::arg("title") = py::str("Frequency: ") + h.show_freq,
                                  py::arg("title_x") = 0.5);
    py::object record = plain_data(mod("json").attr("loads")(fig.attr("to_json")()));
    return py::make_tuple(forecast, record);
}

}  // namespace horizon_chart
