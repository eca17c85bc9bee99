/*
 * Checks the columns a pipeline step reads from a pandas frame and turns library failures into
 * errors that name the step, the column and the setting. Labels are compared by Python equality
 * through same_label, quoted by quote_repr and joined by listed. Each check collects every
 * offender first, then raises once. column_of and require_text_columns call require_columns before
 * indexing X, so an absent label raises the step's KeyError and not pandas' own.
 */
#include "pyhost/column_checks.hpp"

#include "pyhost/pyhost.hpp"
#include "pyhost/quoting.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace pyhost {

namespace {

bool same_label(py::handle a, py::handle b) {
    // PyObject_RichCompareBool gives -1 with a Python error set. It counts an object as equal to
    // itself before calling __eq__.
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

std::string listed(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t k = 0; k < items.size(); ++k) {
        // Example: three items give "a, b and c", two give "a and b", one gives "a", and none
        // gives the empty text.
        if (k > 0) text += k + 1 == items.size() ? " and " : ", ";
        text += items[k];
    }
    return text;
}

void require_unique_columns(const std::string& step, py::handle X, py::handle read) {
    if (X.is_none() || !py::hasattr(X, "columns")) return;
    py::object columns = X.attr("columns");
    // An index without has_duplicates passes, as does one whose labels are all distinct.
    if (!py::hasattr(columns, "has_duplicates") || !truthy(columns.attr("has_duplicates"))) return;

    // Only the labels that stand more than once are looked at.
    py::dict every;
    every["keep"] = false;
    // keep=False marks every occurrence of a repeated label, not only the later ones, so labels
    // holds each repeated name as often as it stands.
    py::list labels = columns[columns.attr("duplicated")(**every)].attr("tolist")();
    py::list wanted;
    const bool every_column = read.is_none();
    if (!every_column) {
        // One label, or a list (set, index ...) of them.
        if (py::isinstance<py::str>(read) || py::isinstance<py::tuple>(read) || !py::hasattr(read, "__iter__"))
            wanted.append(read);
        else
            for (py::handle label : read) wanted.append(label);
    }
    auto is_read = [&](py::handle label) {
        if (every_column) return true;
        for (py::handle w : wanted)
            if (same_label(w, label)) return true;
        return false;
    };

    // Each repeated name once, in the order in which it first stands in the frame.
    std::vector<py::object> repeated;
    std::vector<std::size_t> counts;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        py::object label = labels[i];
        bool seen = false;
        // Labels are compared by equality, not hashed, so unhashable labels work and the scan is
        // quadratic in the number of repeated labels.
        for (const auto& r : repeated) seen = seen || same_label(r, label);
        if (seen || !is_read(label)) continue;
        std::size_t count = 1;
        // Counting from i + 1 gives the full count, because no earlier entry equals this label (it
        // would already be in repeated). A label with no later match is skipped, so each reported
        // count is at least 2.
        for (std::size_t j = i + 1; j < labels.size(); ++j)
            if (same_label(labels[j], label)) ++count;
        if (count < 2) continue;
        repeated.push_back(label);
        counts.push_back(count);
    }
    if (repeated.empty()) return;

    std::string text = step + ": ";
    // Example: a label 'a' standing three times gives "Step: the column 'a' is not unique in the
    // data (3 columns carry that name); give every column its own name".
    if (repeated.size() == 1) {
        text += "the column " + quote_repr(repeated[0]) + " is not unique in the data (" + std::to_string(counts[0]) +
                " columns carry that name)";
    } else {
        std::vector<std::string> items;
        for (std::size_t k = 0; k < repeated.size(); ++k)
            items.push_back(quote_repr(repeated[k]) + " (" + std::to_string(counts[k]) + " columns)");
        text += "the columns " + listed(items) + " are not unique in the data";
    }
    text += "; give every column its own name";
    raise(PyExc_ValueError, text);
}

bool is_text_column(py::handle column) {
    py::object pd = import("pandas");
    py::object dtype = column.attr("dtype");
    // A categorical column is judged by the dtype of its categories.
    if (py::isinstance(dtype, pd.attr("CategoricalDtype"))) dtype = dtype.attr("categories").attr("dtype");
    if (py::isinstance(dtype, pd.attr("StringDtype"))) return true;
    // Only numpy's object dtype: pandas' period and interval dtypes report the kind "O" too.
    return dtype.equal(import("numpy").attr("dtype")("O"));
}

bool all_missing(py::handle column) { return truthy(column.attr("isna")().attr("all")()); }

py::list named_columns(py::handle columns) {
    py::list names;
    // A str is iterable but names one column, so it is tested before __iter__.
    if (py::isinstance<py::str>(columns) || !py::hasattr(columns, "__iter__"))
        names.append(columns);
    else
        for (py::handle name : columns) names.append(name);
    return names;
}

void require_columns(const std::string& step, py::handle X, py::handle columns, const std::string& setting) {
    py::object present = X.attr("columns");
    std::vector<std::string> absent;
    for (py::handle name : columns)
        if (!truthy(present.attr("__contains__")(name))) absent.push_back(quote_repr(name));
    if (absent.empty()) return;
    const bool one = absent.size() == 1;
    // Example: absent 'a' and 'b' under the setting 'cols' give "Step: the columns 'a' and 'b'
    // named in 'cols' are not in the data".
    raise(PyExc_KeyError, step + ": the " + (one ? "column " : "columns ") + listed(absent) + " named in '" + setting +
                              "' " + (one ? "is" : "are") + " not in the data");
}

void require_frequency(const std::string& step, const std::string& setting, py::handle value) {
    py::object to_offset = import("pandas.tseries.frequencies").attr("to_offset");
    // None is never parsed; it fails the check directly.
    bool read = !value.is_none();
    if (read)
        guard([&]() -> py::object { return to_offset(value); },
              [&](const Failure& f) -> py::object {
                  // Only ValueError and TypeError mean the value names no frequency. Any other
                  // failure propagates unchanged.
                  if (!f.is(PyExc_ValueError) && !f.is(PyExc_TypeError)) f.reraise();
                  read = false;
                  return py::none();
              });
    if (!read)
        raise(PyExc_ValueError, step + ": the setting '" + setting + "' " + quote_repr(value) +
                                    " names no frequency of the data-frame library (such as 'D', 'W', 'MS' or "
                                    "'H')");
}

py::object column_of(const std::string& step, py::handle X, py::handle name, const std::string& setting) {
    // make_tuple hands require_columns a one-item iterable, so a tuple label stays a single name.
    require_columns(step, X, py::make_tuple(name), setting);
    return X[name];
}

void require_text_columns(const std::string& step, py::handle X, py::handle columns, const std::string& setting,
                          const std::string& what) {
    require_columns(step, X, columns, setting);
    std::vector<std::pair<std::string, std::string>> refused;
    for (py::handle name : columns) {
        py::object column = X[name];
        // A column whose values are all missing passes whatever its dtype, and so does an object
        // column whatever its cells hold.
        if (is_text_column(column) || all_missing(column)) continue;
        refused.emplace_back(quote_repr(name), pyhost::str(column.attr("dtype")));
    }
    if (refused.empty()) return;
    std::string text = step + ": ";
    if (refused.size() == 1) {
        text += "the column " + refused[0].first + " holds values of type " + refused[0].second + ", not texts";
    } else {
        std::vector<std::string> items;
        for (const auto& [name, dtype] : refused) items.push_back(name + " (" + dtype + ")");
        text += "the columns " + listed(items) + " hold no texts";
    }
    text += "; only text columns can be " + what;
    raise(PyExc_ValueError, text);
}

py::object texts_or_empty(py::handle column) {
    // As objects first: a category column cannot take the empty text as a value, nor can a
    // nullable integer, float or boolean column.
    py::object cells = column.attr("astype")("object");
    // where keeps the present cells and puts "" in the missing ones; astype("str") then turns
    // every cell into its str().
    return cells.attr("where")(cells.attr("notna")(), py::str("")).attr("astype")("str");
}

py::object column_statistic(const std::string& step, const std::string& statistic, py::handle name,
                            py::handle column, const std::function<py::object()>& compute) {
    return guard(compute, [&](const Failure& failure) -> py::object {
        // Other exception types propagate as raised; only these two become the step's TypeError.
        if (!failure.is(PyExc_TypeError) && !failure.is(PyExc_ValueError)) failure.reraise();
        // The column is described by its kind and one value that is no number; the library's
        // own words join every cell of the column, so they are quoted only when no such value
        // explains the failure.
        std::string example = first_non_number(column);
        std::string why = example.empty() ? failure.brief() : "for example " + example;
        raise(PyExc_TypeError, step + ": the " + quote_text(statistic, kValueLimit) + " of the column " + quote_repr(name) +
                                   " cannot be taken: it holds " + column_kind(column) + ", not only numbers (" +
                                   why + ")");
    });
}

}  // namespace pyhost
