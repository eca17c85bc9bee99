// Word counts of a text column and bar charts as Plotly figure records.
#include "kernels/word_count.hpp"
#include "pyhost/pyhost.hpp"
#include "pyhost/text_arrays.hpp"

#include <cstring>

namespace py = pybind11;
using namespace pyhost;

namespace {

py::object plotly_objects(const Module& mod) {
    // Loaded on first use: the library is large and most users of this module never chart.
    if (!mod.has("go")) mod.import("go", "plotly.graph_objects");
    return mod("go");
}

py::object word_frequency(const Module& mod, py::handle texts) {
    py::object pd = mod("pd");
    std::vector<ov::kernels::WordCount> counts;
    {
        // The lowered texts are built while the GIL is held, because they are read from Python
        // objects.
        TextArray lowered = lower_text_array(texts);
        // This is declared after lowered, so it is destroyed first. That means the GIL is held
        // again before the text array is freed and before the counts become Python objects. The
        // counting kernel must not touch Python objects.
        py::gil_scoped_release release;
        counts = ov::kernels::count_words(lowered.column);
    }
    py::list words;
    // There is one int64 slot per distinct word, filled in the kernel's order alongside the words.
    py::array_t<std::int64_t> frequencies(static_cast<py::ssize_t>(counts.size()));
    auto* out = frequencies.mutable_data();
    for (std::size_t i = 0; i < counts.size(); ++i) {
        words.append(py::str(counts[i].word));
        out[i] = static_cast<std::int64_t>(counts[i].count);
    }
    py::dict columns;
    // Object dtype keeps the Word column text-typed even when there are no words.
    columns["Word"] = pd.attr("Series")(words, py::arg("dtype") = "object");
    columns["Frequency"] = frequencies;
    py::object frequency = pd.attr("DataFrame")(columns);
    py::dict name_row;
    // This is the series' name, or None when the input has no name attribute.
    name_row["colName"] = py::getattr(texts, "name", py::none());
    py::list parts;
    // describe yields count, mean, std, min, 25%, 50%, 75% and max. Casting to object lets the
    // name row join without coercing either part, and to_frame makes a single column called
    // Frequency.
    parts.append(frequency["Frequency"].attr("describe")().attr("astype")("object"));
    parts.append(pd.attr("Series")(name_row, py::arg("dtype") = "object"));
    py::object desc = pd.attr("concat")(parts).attr("to_frame")("Frequency");
    py::dict result;
    result["frequency"] = frequency;
    result["desc_stats"] = desc;
    return result;
}

py::object bar_graph(const Module& mod, Call& c) {
    py::object pd = mod("pd");
    py::object go = plotly_objects(mod);
    py::object colours = c["colour_list"];
    py::list traces;
    py::ssize_t i = 0;
    for (py::handle item : c["series_list"]) {
        // Other items, such as lists, are wrapped, so their positions 0, 1, ... become the x
        // values.
        py::object series = py::isinstance(item, pd.attr("Series")) ? py::reinterpret_borrow<py::object>(item)
                                                                    : pd.attr("Series")(item);
        py::object name = series.attr("name");
        // The series' own name wins; legend names every unnamed series alike.
        if (name.is_none()) name = c["legend"];
        py::dict kw;
        kw["x"] = series.attr("index").attr("tolist")();
        kw["y"] = series.attr("tolist")();
        if (!name.is_none()) kw["name"] = py::str(name);
        // Colours pair with series by position; series beyond the list's length keep Plotly's
        // default colour.
        if (!colours.is_none() && i < static_cast<py::ssize_t>(py::len(colours))) {
            py::dict marker;
            marker["color"] = colours[py::int_(i)];
            kw["marker"] = marker;
        }
        traces.append(go.attr("Bar")(**kw));
        ++i;
    }
    py::dict xaxis, yaxis, layout;
    xaxis["title"] = c["x_label"];
    yaxis["title"] = c["y_label"];
    // The titles are always set, even to None, but the range is set only when given.
    if (!c["y_range"].is_none()) yaxis["range"] = c["y_range"];
    layout["title"] = c["plot_title"];
    layout["xaxis"] = xaxis;
    layout["yaxis"] = yaxis;
    layout["showlegend"] = true;
    // Group mode draws the traces' bars side by side at each x.
    layout["barmode"] = "group";
    py::object figure = go.attr("Figure")(py::arg("data") = traces, py::arg("layout") = go.attr("Layout")(**layout));
    // Serialising and parsing back yields plain dicts and lists instead of a Figure object.
    return mod("json").attr("loads")(figure.attr("to_json")());
}

void define_plot_text(const Module& mod) {
    ClassBuilder cls(mod, "PlotText", {}, "Word statistics of text columns.");
    cls.def_static("extract_word_frequency", {arg("text_series")}, [mod](Call& c) -> py::object {
        return word_frequency(mod, c["text_series"]);
    }, "Counts the words of the texts (lower-cased; runs of letters, digits and _). Returns "
       "{\"frequency\": frame of Word and Frequency, most frequent first, \"desc_stats\": frame "
       "with the column Frequency: count, mean, std, min, 25%, 50%, 75%, max of the counts and "
       "colName, the series' name}.");
    cls.build();
}

void define_bar(const Module& mod) {
    ClassBuilder cls(mod, "Bar", {}, "Bar charts as Plotly figure records.");
    cls.def_static("plot_bar_graph",
                   {arg("series_list"), arg("plot_title", py::none()), arg("x_label", py::none()),
                    arg("y_label", py::none()), arg("y_range", py::none()), arg("legend", py::none()),
                    arg("colour_list", py::none())},
                   [mod](Call& c) -> py::object { return bar_graph(mod, c); },
                   "One bar trace per series (x: its index, y: its values, named by the series' "
                   "name or else `legend`, coloured by `colour_list` in series order); returns the "
                   "figure as plain data (json.loads of the figure's JSON).");
    cls.build();
}

}  // namespace

PYBIND11_MODULE(plotting, m) {
    init(m);
    Module mod(m);
    // json and pandas load with the module; plotly loads only when a chart is built.
    mod.import("json", "json");
    mod.import("pd", "pandas");
    define_plot_text(mod);
    define_bar(mod);
}
