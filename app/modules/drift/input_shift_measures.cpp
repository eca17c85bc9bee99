// The two measures of one feature: the population stability index and the z-score test.
#include "input_shift_internal.hpp"

#include "kernels/stability_index.hpp"
#include "pyhost/frames.hpp"

#include <cmath>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

namespace input_shift {

using namespace pyhost;
namespace k = ov::kernels;

const char* const kEmptyBaseline =
    "the baseline is empty: the feature has no value in the baseline data that is not missing";

namespace {

const char* const kTooFewValues =
    "the baseline values of a numeric feature need at least two distinct values to form bins";
const char* const kNoSamples =
    "Found array with 0 sample(s) (shape=(0, 1)) while a minimum of 1 is required by StandardScaler.";
const char* const kInfinite = "Input X contains infinity or a value too large for dtype('float64').";

py::object as_series(const Module& mod, py::handle values) {
    py::object series_type = mod("pd").attr("Series");
    if (py::isinstance(values, series_type)) return py::reinterpret_borrow<py::object>(values);
    return series_type(values);
}

std::string dtype_kind(py::handle series) { return py::cast<std::string>(series.attr("dtype").attr("kind")); }

// float64 values with missing values as NaN; a plain float64 column is viewed, not copied.
DoubleColumn float_values(py::handle series) {
    py::object dtype = series.attr("dtype");
    if (py::isinstance<py::dtype>(dtype) && dtype_kind(series) == "f" && py::cast<int>(dtype.attr("itemsize")) == 8)
        return {py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(series.attr("to_numpy")())};
    return doubles(series);
}

// Incoming values of a numeric feature; text, dates and other objects cannot be binned.
DoubleColumn binnable_values(const Module& mod, py::handle series) {
    const std::string kind = dtype_kind(series);
    if (kind == "i" || kind == "u" || kind == "f" || kind == "b") return float_values(series);
    if (kind == "O") {
        py::dict kw;
        kw["skipna"] = true;
        const std::string inferred = py::cast<std::string>(mod("pd").attr("api").attr("types").attr("infer_dtype")(series, **kw));
        if (inferred == "integer" || inferred == "floating" || inferred == "mixed-integer-float" ||
            inferred == "boolean" || inferred == "decimal" || inferred == "empty")
            return doubles(series);
        raise(PyExc_TypeError, "incoming values of a numeric feature must be numbers, not " + inferred + " values");
    }
    raise(PyExc_TypeError, "incoming values of a numeric feature must be numbers, not values of type " +
                               pyhost::str(series.attr("dtype")));
}

bool holds_a_value(std::span<const double> values) {
    for (double v : values)
        if (!std::isnan(v)) return true;
    return false;
}

// A baseline without a value is named as such before anything is said of the incoming
// values, which have nothing to be compared with.
double numeric_index(const Module& mod, py::handle expected, py::handle actual) {
    DoubleColumn e = float_values(expected);
    DoubleColumn a;
    try {
        a = binnable_values(mod, actual);
    } catch (py::error_already_set&) {
        if (!holds_a_value(e.span())) raise(PyExc_ValueError, kEmptyBaseline);
        throw;
    }
    k::NumericIndex r;
    {
        py::gil_scoped_release release;
        r = k::numeric_stability_index(e.span(), a.span());
    }
    if (!r.binned) raise(PyExc_ValueError, holds_a_value(e.span()) ? kTooFewValues : kEmptyBaseline);
    return r.sum;
}

// The rows of a column as the addresses of their value objects; `values` holds the objects
// (a column of another type is converted to new objects) as long as the addresses are used.
struct ObjectRows {
    py::array values;
    std::vector<std::uintptr_t> rows;
};
ObjectRows object_rows(py::handle series) {
    static_assert(sizeof(std::uintptr_t) == sizeof(PyObject*));
    py::dict kw;
    kw["dtype"] = builtin("object");
    ObjectRows out{py::array::ensure(series.attr("to_numpy")(**kw), py::array::c_style), {}};
    out.rows.resize(static_cast<std::size_t>(out.values.size()));
    if (!out.rows.empty()) std::memcpy(out.rows.data(), out.values.data(), out.rows.size() * sizeof(std::uintptr_t));
    return out;
}

bool is_nan_float(PyObject* o) { return PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o)); }

// Texts of a column of text objects: the distinct objects are counted by identity, and only
// their texts are compared. False when the baseline holds a value that is neither a text
// nor missing (its categories then follow Python's equality of any objects).
bool text_index(py::handle expected, py::handle actual, double& sum) {
    py::object dtype = expected.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype) || dtype_kind(expected) != "O") return false;
    const ObjectRows e_rows = object_rows(expected);
    const ObjectRows a_rows = object_rows(actual);
    k::KeyCounts e_keys, a_keys;
    {
        py::gil_scoped_release release;
        e_keys = k::count_keys(e_rows.rows);
        a_keys = k::count_keys(a_rows.rows);
    }
    Utf8Views utf8;
    std::vector<std::string_view> e_texts(e_keys.keys.size()), a_texts(a_keys.keys.size());
    std::vector<std::uint8_t> e_present(e_texts.size(), k::kMissingValue), a_present(a_texts.size(), k::kMissingValue);
    for (std::size_t i = 0; i < e_texts.size(); ++i) {
        PyObject* o = reinterpret_cast<PyObject*>(e_keys.keys[i]);
        if (PyUnicode_Check(o)) {
            e_texts[i] = utf8.view(o);
            e_present[i] = k::kText;
        } else if (o != Py_None && !is_nan_float(o) && !is_missing(o)) {
            return false;
        }
    }
    // An incoming value that is no text equals no baseline text: unless it is missing, it
    // is a value the baseline never holds.
    for (std::size_t i = 0; i < a_texts.size(); ++i) {
        PyObject* o = reinterpret_cast<PyObject*>(a_keys.keys[i]);
        if (PyUnicode_Check(o)) {
            a_texts[i] = utf8.view(o);
            a_present[i] = k::kText;
        } else if (o != Py_None && !is_nan_float(o) && !is_missing(o)) {
            a_present[i] = k::kOtherValue;
        }
    }
    const k::KeyedTexts e{e_texts, e_present, e_keys.counts, e_rows.rows.size()};
    const k::KeyedTexts a{a_texts, a_present, a_keys.counts, a_rows.rows.size()};
    py::gil_scoped_release release;
    sum = k::text_category_index(e, a);
    return true;
}

// Categories are the baseline's distinct values in order of first appearance; missing
// values count only in the totals, and incoming values of no category are pooled under
// one key.
double category_index(const Module& mod, py::handle expected, py::handle actual) {
    double sum = 0;
    if (text_index(expected, actual, sum)) return sum;
    py::object pd = mod("pd");
    py::tuple factorized = pd.attr("factorize")(expected);
    py::object categories = pd.attr("Index")(factorized[1]);
    Int64Column e = int64s(factorized[0]);
    Int64Column a = int64s(categories.attr("get_indexer")(actual));
    const auto count = static_cast<std::size_t>(py::len(categories));
    const auto missing = py::cast<std::size_t>(pd.attr("isna")(actual).attr("sum")());
    py::gil_scoped_release release;
    return k::category_stability_index(e.span(), a.span(), count, missing);
}

// Shares paired by key: the same keys in the same order are paired by place, other keys
// are lined up as arithmetic between the two series lines them up. Incoming keys that the
// baseline table does not hold are pooled under one key.
double frequency_index(const Module& mod, py::handle expected, py::handle actual) {
    py::object e = as_series(mod, expected), a = as_series(mod, actual);
    py::object baseline_keys = e.attr("index");
    const bool same_keys = truthy(baseline_keys.attr("equals")(a.attr("index")));
    if (!same_keys) {
        py::dict kw;
        kw["join"] = "outer";
        py::tuple aligned = e.attr("align")(a, **kw);
        e = aligned[0];
        a = aligned[1];
    }
    DoubleColumn ev = doubles(e), av = doubles(a);
    if (ev.span().size() != av.span().size()) raise(PyExc_ValueError, "the two share tables do not line up");
    if (same_keys) {
        py::gil_scoped_release release;
        return k::stability_sum(ev.span(), av.span());
    }
    py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast> held(
        e.attr("index").attr("isin")(baseline_keys));
    const std::span<const std::uint8_t> held_span(held.data(), static_cast<std::size_t>(held.size()));
    py::gil_scoped_release release;
    return k::frequency_stability_sum(ev.span(), av.span(), held_span);
}

bool word_is(py::handle word, const char* text) { return py::reinterpret_borrow<py::object>(word).equal(py::str(text)); }

bool in_band(py::handle selected_threshold, double psi) {
    py::object word = selected_threshold.attr("lower")();
    bool drifted = false;
    if (word_is(word, ">0.20") || word_is(word, ">0.2")) drifted = psi >= 0.2;
    if (word_is(word, "0.1-0.2"))
        drifted = 0.1 <= psi && psi < 0.2;
    else if (word_is(word, "<0.1"))
        drifted = psi < 0.1;
    return drifted;
}

}  // namespace

std::string_view Utf8Views::view(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data) return {data, static_cast<std::size_t>(size)};
    PyErr_Clear();
    py::bytes raw = text.attr("encode")("utf-8", "surrogatepass");
    owned_.push_back(static_cast<std::string>(raw));
    return owned_.back();
}

py::object compute_psi(const Module& mod, Call& c) {
    py::object expected = c["expected"], actual = c["actual"];
    double sum;
    if (truthy(c["frequency_computed"])) {
        sum = frequency_index(mod, expected, actual);
    } else {
        expected = as_series(mod, expected);
        actual = as_series(mod, actual);
        const std::string kind = dtype_kind(expected);
        sum = (kind == "i" || kind == "u" || kind == "f") ? numeric_index(mod, expected, actual)
                                                           : category_index(mod, expected, actual);
    }
    double psi = k::round_places(sum, 2);
    const bool drifted = in_band(c["selected_threshold"], psi);
    if (std::isinf(psi)) psi = 0.2;
    return py::make_tuple(py::float_(psi), py::bool_(drifted));
}

py::object compute_std_metric(const Module& mod, Call& c) {
    py::object expected = as_series(mod, c["expected"]);
    py::object actual = as_series(mod, c["actual"]);
    py::object threshold = c["threshold"];

    DoubleColumn e = float_values(expected);
    if (e.span().empty()) raise(PyExc_ValueError, kNoSamples);
    if (k::any_infinite(e.span())) raise(PyExc_ValueError, kInfinite);
    DoubleColumn a = float_values(actual);
    if (a.span().empty()) raise(PyExc_ValueError, kNoSamples);
    if (k::any_infinite(a.span())) raise(PyExc_ValueError, kInfinite);

    // Compared as a column of numbers compares: None selects nothing, anything that is not
    // a number cannot be compared.
    if (threshold.is_none()) return py::list();
    if (!py::isinstance(threshold, import("numbers").attr("Real")))
        raise(PyExc_TypeError, "Invalid comparison between dtype=float64 and " +
                                   py::cast<std::string>(py::type::of(threshold).attr("__name__")));
    const double limit = py::cast<double>(py::float_(threshold));

    std::vector<std::int64_t> rows;
    {
        py::gil_scoped_release release;
        const k::Standardizer s = k::fit_standardizer(e.span());
        rows = k::beyond_z(a.span(), s, limit);
    }
    py::array_t<std::int64_t> positions(static_cast<py::ssize_t>(rows.size()));
    std::copy(rows.begin(), rows.end(), positions.mutable_data());
    return actual.attr("index").attr("take")(positions).attr("tolist")();
}

}  // namespace input_shift
