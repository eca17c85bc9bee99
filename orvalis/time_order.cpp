// The date index: turns a table with a date column into a time series on a regular grid.
// Task pipelines hold `compute_index` as a function step, so it pickles by reference to
// this module and name.
#include <Python.h>

#include <array>

#include "pyhost/pyhost.hpp"
#include "pyhost/column_checks.hpp"
#include "pyhost/quoting.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

// Frequency words for which the timestamps are cut to their calendar dates.
constexpr std::array<const char*, 5> kDateFrequencies{"D", "W", "MS", "QS", "YS"};

bool equals_word(py::handle value, const char* word) { return py::str(word).equal(value); }

py::object compute_index(const Module& mod, Call& c) {
    py::object pd = mod("pd");
    py::object df = c["df"];
    py::object index_column = c["index_column"];
    py::object freq = c["freq"];
    // The week word is read in either case; other words keep theirs, since the frame
    // library reads, for one, "ms" (milliseconds) and "MS" (month start) differently.
    if (equals_word(freq, "w")) freq = py::str("W");
    require_unique_columns("compute_index", df, index_column);
    // Settings are checked before rows leave the caller's frame.
    require_columns("compute_index", df, py::make_tuple(index_column), "index_column");
    if (!freq.is_none()) require_frequency("compute_index", "freq", freq);

    // Rows without a date go, in the caller's frame too.
    py::dict drop;
    drop["subset"] = py::list(py::make_tuple(index_column));
    drop["inplace"] = true;
    df.attr("dropna")(**drop);

    py::object out = df.attr("set_index")(index_column);

    bool dates_only = false;
    for (const char* word : kDateFrequencies) dates_only = dates_only || equals_word(freq, word);
    if (dates_only) out.attr("index") = pd.attr("to_datetime")(out.attr("index").attr("date"));

    // Of equal timestamps the last row in the frame's order stays.
    py::dict keep;
    keep["keep"] = "last";
    py::object duplicated = out.attr("index").attr("duplicated")(**keep);
    out = out.attr("loc")[duplicated.attr("__invert__")()];

    if (equals_word(freq, "W")) {
        // Weeks end on the weekday of the earliest date.
        if (py::len(out) == 0)
            raise(PyExc_ValueError,
                  str(py::str("No row has a date in the column {}: a weekly series needs at least one "
                              "dated row to anchor its weeks.")
                          .attr("format")(pyhost::quote_repr(index_column))));
        py::object day_name = out.attr("index").attr("min")().attr("day_name")();
        py::object first_three = py::reinterpret_steal<py::object>(
            PySlice_New(nullptr, py::int_(3).ptr(), nullptr));
        freq = py::str("W-") + day_name[first_three];
    }
    return out.attr("sort_index")().attr("asfreq")(freq);
}

}  // namespace

PYBIND11_MODULE(time_order, m) {
    init(m);
    Module mod(m);
    mod.import("pd", "pandas");
    mod.def("compute_index", {arg("df"), arg("index_column"), arg("freq", py::none())},
            [mod](Call& c) { return compute_index(mod, c); },
            "Indexes `df` by its date column `index_column`, sorted and laid on the grid of "
            "`freq`.\n\nRows without a date are dropped from `df` itself; of rows with the same "
            "timestamp the last one stays. For the frequencies \"D\", \"W\", \"MS\", \"QS\" and "
            "\"YS\" the timestamps are cut to their dates first, and \"W\" weeks (the word may be "
            "written \"w\") end on the weekday of the earliest date.");
}
