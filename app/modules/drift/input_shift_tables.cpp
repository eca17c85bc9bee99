// What the drift object tells about its own data: the features missing or extra in the
// incoming data, one feature's statistics on both sides, and category distributions.
#include "input_shift_internal.hpp"

#include "kernels/stability_index.hpp"
#include "pyhost/frames.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace input_shift {

using namespace pyhost;
namespace k = ov::kernels;

namespace {

// The rows of a schema table whose colName is one of `names`, as maps of every column.
py::object schema_rows(py::handle schema, const py::list& names) {
    // The isin mask keeps schema rows in the schema's own order, not the order of `names`, and a
    // name listed twice still yields its row once; an empty `names` gives an empty list, since
    // `to_dict("records")` makes one map per kept row.
    py::object chosen = schema[schema[py::str("colName")].attr("isin")(names)];
    return chosen.attr("to_dict")("records");
}

// A schema given as a list of row maps becomes a table.
py::object schema_table(const Module& mod, py::handle schema) {
    py::object frame_type = mod("pd").attr("DataFrame");
    // An existing table is handed back as the same object, not copied, so later filtering works on
    // the caller's table; anything else goes through the DataFrame constructor.
    if (py::isinstance(schema, frame_type)) return py::reinterpret_borrow<py::object>(schema);
    return frame_type(schema);
}

// The statistics of one side without the missing count.
py::object side_statistics(const Module& mod, py::handle schema, py::handle data, py::handle feature) {
    py::object table = schema_table(mod, schema);
    // The elementwise `__eq__` gives a boolean mask, so a feature absent from the schema leaves
    // `rows` empty rather than raising here.
    py::object rows = table[table[py::str("colName")].attr("__eq__")(feature)];
    py::list only;
    only.append(feature);
    py::dict request;
    request["schema"] = rows;
    // Selecting with a one-item list keeps the data a one-column table instead of a series.
    request["dataframe"] = data[only];
    py::object statistics = mod("calculate_statistics")(request);
    // Dropping in place with the default error handling raises if the statistics carry no
    // "missing" column; `compute_stats` turns that into its empty result.
    statistics.attr("drop")("missing", **kwargs({{"axis", py::int_(1)}, {"inplace", py::bool_(true)}}));
    return statistics;
}

// Levels of one column by descending count, with their shares of the non-missing values.
// (A categorical column also counts its unused categories; they are no values of it.)
py::dict column_entry(py::handle column) {
    // `value_counts` sorts by descending count and leaves missing values out, so the shares sum
    // over non-missing values only: a, a, b, NaN gives levels [a, b] with counts 2 and 1 over a
    // total of 3.
    py::object counts = column.attr("value_counts")();
    counts = counts[counts.attr("__gt__")(0)];
    Int64Column values = int64s(counts);
    std::int64_t total = 0;
    for (std::int64_t v : values.span()) total += v;
    py::dict entry;
    entry["levels"] = counts.attr("index").attr("tolist")();
    entry["percentage"] = py::cast(k::percentages(values.span(), total));
    return entry;
}

// One entry per column of the frame, keyed by the column's label.
py::dict frame_entries(py::handle frame) {
    // Columns are read by position through `iloc`, so a repeated label still yields one column
    // each time; the dict is keyed by label, so the last column with a repeated label wins.
    py::dict entries;
    py::object columns = frame.attr("columns");
    py::object iloc = frame.attr("iloc");
    const py::ssize_t n = py::len(columns);
    for (py::ssize_t i = 0; i < n; ++i)
        entries[columns[py::int_(i)]] = column_entry(iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)]);
    return entries;
}

// Names of the categorical and boolean features of a schema that are independent features,
// each once, in the schema's row order.
py::list categorical_features(py::handle schema, py::handle indep_features) {
    py::list names;
    py::object builtins_zip = builtin("zip");
    // Each schema row is paired with its data type; a type that is not a text, such as a missing
    // one, skips the row.
    for (py::handle row : builtins_zip(schema[py::str("colName")], schema[py::str("dataType")])) {
        py::object name = row[py::int_(0)], word = row[py::int_(1)];
        if (!py::isinstance<py::str>(word)) continue;
        // Lower-casing makes the match case-insensitive, so "Categorical" and "BOOLEAN" both
        // qualify.
        py::object lower = word.attr("lower")();
        if (!lower.equal(py::str("categorical")) && !lower.equal(py::str("boolean"))) continue;
        // `PySequence_Contains` returns 1, 0 or -1 on error; both 0 and -1 skip the name, and the
        // error check separates a real failure from a plain absence.
        if (PySequence_Contains(indep_features.ptr(), name.ptr()) != 1) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        // The linear `contains` check keeps the first occurrence of a name that the schema lists
        // twice.
        if (!names.contains(name)) names.append(name);
    }
    return names;
}

// Share of the rows whose target text holds each class name (multi-label targets).
py::dict class_entry(py::handle frame, py::handle dep_feature, py::handle class_names) {
    py::object column = frame[dep_feature];
    py::object text_methods = column.attr("str");  // refuses a column that holds no texts
    (void)text_methods;
    std::vector<std::string_view> needles;
    Utf8Views utf8;
    py::list levels;
    for (py::handle name : class_names) {
        // Every class name must be a text; the first that is not raises TypeError naming its type
        // before any row is counted, and `levels` keeps the names in their given order so they
        // line up with `needles` and the counts.
        if (!py::isinstance<py::str>(name))
            raise(PyExc_TypeError, "a class name must be a text, not " +
                                       py::cast<std::string>(py::type::of(name).attr("__name__")));
        needles.push_back(utf8.view(name));
        levels.append(name);
    }
    py::list values = column.attr("tolist")();
    std::vector<std::string_view> texts(py::len(values));
    std::vector<std::uint8_t> present(texts.size(), 0);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        py::handle value = values[i];
        // A non-text value such as NaN keeps an empty view and a 0 flag, so it adds to no class
        // but still to the denominator: with 4 rows, one missing and 2 holding "a", the share of
        // "a" comes from 2 over 4.
        if (!py::isinstance<py::str>(value)) continue;
        texts[i] = utf8.view(value);
        present[i] = 1;
    }
    std::vector<std::int64_t> counts;
    {
        // The lock is released only around the kernel, which reads C++ views alone; `values` and
        // `class_names` stay referenced here, keeping the texts behind the views alive for the
        // call.
        py::gil_scoped_release release;
        counts = k::containing_counts(texts, present, needles);
    }
    py::dict entry;
    entry["levels"] = levels;
    entry["percentage"] = py::cast(k::percentages(counts, static_cast<std::int64_t>(texts.size())));
    return entry;
}

// Three cases, chosen by the call's flags: independent categorical features of the two schemas,
// every column of both frames for a single-label target, or the class shares of the target for a
// multi-label one, keyed by the call's `feature` but read from `dep_feature`.
py::object category_distribution(py::object self, Call& c) {
    py::object baseline_data = self.attr("baseline_data"), incoming_data = self.attr("incoming_data");
    py::dict result;
    if (!truthy(c["is_target"])) {
        py::object indep = self.attr("indep_features");
        py::list baseline_features = categorical_features(self.attr("baseline_schema"), indep);
        py::list incoming_features = categorical_features(self.attr("incoming_schema"), indep);
        // Only an empty baseline list returns the text; an empty incoming list still yields an
        // empty incoming map.
        if (py::len(baseline_features) == 0) return py::str("No categorical features");
        // A schema name absent from its data raises here, and `get_categorical_distribution` turns
        // that into None.
        py::object baseline = baseline_data[baseline_features];
        py::object incoming = incoming_data[incoming_features];
        result["baselineCategories"] = frame_entries(baseline);
        result["incomingCategories"] = frame_entries(incoming);
    } else if (!truthy(c["is_multilabel"])) {
        result["baselineCategories"] = frame_entries(baseline_data);
        result["incomingCategories"] = frame_entries(incoming_data);
    } else {
        py::object feature = c["feature"], dep = self.attr("dep_feature"), class_names = c["class_names"];
        py::dict baseline, incoming;
        baseline[feature] = class_entry(baseline_data, dep, class_names);
        incoming[feature] = class_entry(incoming_data, dep, class_names);
        result["baselineCategories"] = baseline;
        result["incomingCategories"] = incoming;
    }
    return result;
}

}  // namespace

// Expected columns are the independent features plus the target, joined with Python's `+`, so
// `indep_features` must be a list; a tuple raises TypeError through `error_already_set`.
py::object feature_mismatch(const Module&, py::object self) {
    py::list incoming_names = self.attr("incoming_data").attr("columns").attr("tolist")();
    py::list target;
    target.append(self.attr("dep_feature"));
    py::object expected = py::reinterpret_steal<py::object>(
        PyNumber_Add(self.attr("indep_features").ptr(), target.ptr()));
    if (!expected) throw py::error_already_set();

    py::list missing, extra;
    // Missing names keep the expected order, and extra names keep the incoming column order.
    for (py::handle name : expected)
        if (!incoming_names.contains(name)) missing.append(name);
    for (py::handle name : incoming_names)
        if (PySequence_Contains(expected.ptr(), name.ptr()) == 0) extra.append(name);
    // Errors from the containment tests are checked once, after the loop.
    if (PyErr_Occurred()) throw py::error_already_set();

    py::dict result;
    // Missing names are looked up in the baseline schema and extra names in the incoming schema,
    // each the only schema expected to describe them.
    result["missingFeatures"] = schema_rows(self.attr("baseline_schema"), missing);
    result["extraFeatures"] = schema_rows(self.attr("incoming_schema"), extra);
    return result;
}

py::object compute_stats(const Module& mod, Call& c) {
    py::object self = c.self(), feature = c["feature"];
    return guard(
        [&]() -> py::object {
            py::object pd = mod("pd");
            py::list sides;
            sides.append(side_statistics(mod, self.attr("baseline_schema"), self.attr("baseline_data"), feature));
            sides.append(side_statistics(mod, self.attr("incoming_schema"), self.attr("incoming_data"), feature));
            // The concat must give exactly two rows, one per side, for the two labels to fit; any
            // other count raises, and the failure branch returns an empty dict.
            py::object stacked = pd.attr("concat")(sides, **kwargs({{"ignore_index", py::bool_(true)}}));
            py::list labels;
            labels.append("baselineStats");
            labels.append("incomingStats");
            stacked.attr("index") = labels;
            // After transposing, the sides are columns, so `to_dict` gives {"baselineStats":
            // {statistic: value}, "incomingStats": {...}} with missing values as empty texts.
            return stacked.attr("T").attr("fillna")("").attr("to_dict")();
        },
        [&](const Failure& f) -> py::object {
            mod("logger").attr("info")("error at computing feature wise stats " + f.brief());
            // An empty dict marks the failure; `target_statistics` checks for this to fill in
            // blank statistics.
            return py::dict();
        });
}

py::object get_categorical_distribution(const Module& mod, Call& c) {
    py::object self = c.self();
    return guard([&]() -> py::object { return category_distribution(self, c); },
                 [&](const Failure& f) -> py::object {
                     // Unlike `compute_stats`, the failure is logged with the exception's details
                     // and the result is None, not an empty dict.
                     log_exception(mod("logger"), "Error at computing categories " + f.brief(), f);
                     return py::none();
                 });
}

}  // namespace input_shift
