// Conditional row filter: conditions on one column each, applied one after another. Most
// keep the rows whose cell passes a comparison with the condition's value; "removeNumber"
// removes rows, "removeText" shortens the texts of a column.
//
// The comparisons of numeric, timestamp and text columns with numbers and texts run in the
// native kernels; a column or value of any other kind (categories, nullable extension
// types, mixed objects, a number against texts ...) is compared by pandas, which gives its
// own answer or error.
#include "pyhost/estimators.hpp"
#include "pyhost/quoting.hpp"
#include "pyhost/frames.hpp"
#include "pyhost/text_arrays.hpp"
#include "pyhost/column_checks.hpp"

#include "kernels/row_filter.hpp"

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pyhost;
namespace kernels = ov::kernels;
using kernels::Comparison;

namespace {

// ---------------------------------------------------------------------------------------
// The fourteen method words

enum class Effect { keep, remove_equal, remove_text, keep_class, drop_class, none };

// The meaning of one method word. The defaults (no effect, equality) are what `method_of` returns
// for a word it does not know, and `transform` then skips that condition.
struct Method {
    Effect effect = Effect::none;
    Comparison op = Comparison::equal;
};

// Only an exact, case-sensitive match with a table word counts; a value that is not a text, or an
// unknown word, gives the default Method. The date words share the comparisons of the plain ones:
// they differ only in how `fit` cast their value.
Method method_of(py::handle word) {
    if (!py::isinstance<py::str>(word)) return {};
    const std::string w = word.cast<std::string>();
    struct Row { const char* word; Effect effect; Comparison op; };
    // Built once, on the first call, and searched in order; no two words repeat.
    static const Row table[] = {
        {"equalTo", Effect::keep, Comparison::equal},
        {"greaterThan", Effect::keep, Comparison::greater},
        {"lessThan", Effect::keep, Comparison::less},
        {"greaterThanEqual", Effect::keep, Comparison::greater_equal},
        {"lessThanEqual", Effect::keep, Comparison::less_equal},
        {"removeNumber", Effect::remove_equal, Comparison::equal},
        {"dateEqualTo", Effect::keep, Comparison::equal},
        {"dateGreaterThanEqual", Effect::keep, Comparison::greater_equal},
        {"dateLessThanEqual", Effect::keep, Comparison::less_equal},
        {"dateGreaterThan", Effect::keep, Comparison::greater},
        {"dateLessThan", Effect::keep, Comparison::less},
        {"removeText", Effect::remove_text, Comparison::equal},
        {"equalClass", Effect::keep_class, Comparison::equal},
        {"removeClass", Effect::drop_class, Comparison::equal},
    };
    for (const auto& row : table)
        if (w == row.word) return {row.effect, row.op};
    return {};
}

// ---------------------------------------------------------------------------------------
// Casting the configured values (fit)

py::object cast_date(py::handle value) {
    // A value that is not a text is refused with a TypeError, and a text the kernel cannot read
    // with a ValueError. The result is a text, not a date-time object, so comparing it against a
    // timestamp column reads it again in `native_flags`.
    if (!py::isinstance<py::str>(value)) raise(PyExc_TypeError, "fromisoformat: argument must be str");
    auto read = kernels::read_iso_datetime(value.cast<std::string>());
    if (!read) raise(PyExc_ValueError, "Invalid isoformat string: " + pyhost::quote_repr(value));
    return py::str(kernels::format_datetime(*read));
}

py::object cast_value(py::handle value, py::handle data_type) {
    // A dataType that is not a text becomes the empty string, which matches no type below and so
    // casts the value as a date.
    const std::string type = py::isinstance<py::str>(data_type) ? data_type.cast<std::string>() : std::string();
    // Python's str() of any value, so the number 3 becomes "3" and compares as text.
    if (type == "Categorical" || type == "Text") return py::str(value);
    if (type == "Decimal" || type == "Integer") {
        // Python's float(): a number, or a text that spells one.
        PyObject* real = PyNumber_Float(value.ptr());
        if (!real) throw py::error_already_set();
        py::object number = py::reinterpret_steal<py::object>(real);
        if (type == "Decimal") return number;
        // Truncation example: "7.9" reads as 7.9 and becomes 7, "-7.9" becomes -7. An infinite or
        // NaN float makes this call fail, and the error is thrown.
        PyObject* whole = PyNumber_Long(number.ptr());  // truncates towards zero
        if (!whole) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(whole);
    }
    // Any other dataType, a missing or misspelled one included, is read as a date.
    return cast_date(value);
}

// cast_value with a refusal in words: the step, the column, the value (cut short: it may be
// anything pasted into the form) and the type it was to read as.
py::object cast_condition_value(py::handle value, py::handle data_type, py::handle feature) {
    // The handler runs only when the cast fails, and always raises in place of the original error.
    // For Categorical, Text and any type outside the two number types, the hint shown is the
    // date-text one.
    return guard([&]() -> py::object { return cast_value(value, data_type); },
                 [&](const Failure&) -> py::object {
                     const std::string type = py::isinstance<py::str>(data_type) ? data_type.cast<std::string>()
                                                                                 : std::string();
                     const std::string expected =
                         type == "Decimal" ? "a number"
                         : type == "Integer"
                             ? "a number (cut to its whole part)"
                             : "a date or date-time text such as 2021-03-04 or 2021-03-04 10:20:30";
                     raise(PyExc_ValueError, "ConditionalFiltering: the value " + quote_repr(value) +
                                                 " of the condition on the column " + quote_repr(feature) +
                                                 " does not read as its dataType " + quote_repr(data_type) + " (" +
                                                 expected + ")");
                 });
}

py::object fit(Call& c) {
    py::object self = c.self();
    // Casting happens once: while `casted_cfg` holds conditions, fit returns at once, and only
    // `set_params` empties it. With an empty `cf_config` the stored list stays empty, so every fit
    // runs again and `transform` still reports the step as unfitted.
    if (py::len(self.attr("casted_cfg")) > 0) return self;
    // Built aside and stored only when every condition is cast: a failed fit leaves no
    // partial filter behind.
    py::list casted;
    for (py::handle condition : self.attr("cf_config")) {
        // Each condition must be a mapping with these four keys; a missing key raises the
        // mapping's own error here and nothing is stored.
        py::object method = condition[py::str("method")];
        py::object feature = condition[py::str("featureName")];
        py::object data_type = condition[py::str("dataType")];
        py::object value = cast_condition_value(condition[py::str("value")], data_type, feature);
        const Effect effect = method_of(method).effect;
        // Class methods get their value as a one-element list, the shape `member_of` expects for
        // `isin` and for its native equality path.
        if (effect == Effect::keep_class || effect == Effect::drop_class) {
            py::list one;
            one.append(value);
            value = one;
        }
        py::dict cast;
        cast["method"] = method;
        cast["featureName"] = feature;
        cast["dataType"] = data_type;
        cast["value"] = value;
        casted.append(cast);
    }
    self.attr("casted_cfg") = casted;
    return self;
}

// ---------------------------------------------------------------------------------------
// Row tests (transform)

enum class ColumnKind { whole, real, timestamp, text, other };

// Decides whether the native kernels can compare the column. A pandas extension dtype is not a
// numpy dtype and goes to pandas.
ColumnKind column_kind(const Module& mod, py::handle column) {
    py::object dtype = column.attr("dtype");
    if (!py::isinstance(dtype, mod("np").attr("dtype"))) return ColumnKind::other;
    const char kind = dtype.attr("kind").cast<std::string>()[0];
    const auto size = dtype.attr("itemsize").cast<int>();
    switch (kind) {
        // Booleans and signed integers are read as int64 cells.
        case 'b': case 'i':
            return ColumnKind::whole;
        case 'u':
            // Unsigned integers narrower than 8 bytes fit in int64. uint64 values can exceed that
            // range, so they are read as doubles.
            return size < 8 ? ColumnKind::whole : ColumnKind::real;
        case 'f':
            // numpy compares narrower floats in their own width: leave those to it.
            return size == 8 ? ColumnKind::real : ColumnKind::other;
        case 'M':
            // Only nanosecond datetimes qualify; any other resolution is left to pandas.
            return pyhost::str(dtype) == "datetime64[ns]" ? ColumnKind::timestamp : ColumnKind::other;
        case 'O': {
            py::dict kw;
            kw["skipna"] = true;
            std::string inferred = py::str(mod("pd").attr("api").attr("types").attr("infer_dtype")(column, **kw));
            // With missing cells skipped, an object column counts as text when its remaining cells
            // are all texts, or when it has no such cells.
            return inferred == "string" || inferred == "empty" ? ColumnKind::text : ColumnKind::other;
        }
        default:
            return ColumnKind::other;
    }
}

// The flags of `column <op> value` from the kernels, or no value when pandas must decide.
std::optional<std::vector<std::uint8_t>> native_flags(const Module& mod, py::handle column, Comparison op,
                                                      py::handle value) {
    const ColumnKind kind = column_kind(mod, column);
    // A bool value counts as a whole number here, as in Python.
    const bool is_int = py::isinstance<py::int_>(value);  // bool included, as in Python
    const bool is_real = py::isinstance<py::float_>(value);
    const bool is_text = py::isinstance<py::str>(value);
    std::optional<std::int64_t> whole;
    if (is_int) {
        // Integers outside the int64 range set `overflow` and leave `whole` empty. The column is
        // then compared by pandas. Clearing the error keeps a failed read from leaking into later
        // calls.
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow == 0 && !(v == -1 && PyErr_Occurred())) whole = v;
        PyErr_Clear();
    }
    std::vector<std::uint8_t> flags;
    // Branch examples: an int8 column against 3 compares as int64. An int column against 2.5, or a
    // float64 column against 3, compares as doubles, with 3 as 3.0. A text value against a number
    // column falls through to pandas.
    if (kind == ColumnKind::whole && whole) {
        Int64Column cells = int64s(column);
        // The interpreter lock is released only around the kernel call, after the cells have been
        // read out of the column.
        py::gil_scoped_release release;
        flags = kernels::compare_cells(cells.span(), op, *whole);
    } else if ((kind == ColumnKind::whole && is_real) || (kind == ColumnKind::real && (is_real || whole))) {
        const double v = is_real ? value.cast<double>() : static_cast<double>(*whole);
        DoubleColumn cells = doubles(column);
        py::gil_scoped_release release;
        flags = kernels::compare_cells(cells.span(), op, v);
    } else if (kind == ColumnKind::timestamp && is_text) {
        // A text the plain reader cannot take, or an instant that does not fit in epoch
        // nanoseconds, leaves the comparison to pandas.
        auto when = kernels::read_plain_datetime(value.cast<std::string>());
        std::optional<std::int64_t> instant = when ? kernels::epoch_nanoseconds(*when) : std::nullopt;
        if (!instant) return std::nullopt;
        Int64Column cells = int64s(column);
        py::gil_scoped_release release;
        // LLONG_MIN is numpy's NaT value in an int64 view, passed so that missing timestamps pass
        // no comparison.
        flags = kernels::compare_cells(cells.span(), op, *instant, std::int64_t{LLONG_MIN});
    } else if (kind == ColumnKind::text && is_text) {
        const std::string v = value.cast<std::string>();
        TextArray cells = text_array(column);
        py::gil_scoped_release release;
        flags = kernels::compare_cells(cells.column, op, v);
    } else {
        return std::nullopt;
    }
    return flags;
}

// Turns a pandas boolean result into one byte per row, with missing results as false, so it
// matches the native flags.
std::vector<std::uint8_t> to_flags(py::handle result) {
    py::dict kw;
    kw["dtype"] = "bool";
    kw["na_value"] = false;
    py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast> flags =
        py::array::ensure(result.attr("to_numpy")(**kw).attr("view")("uint8"));
    return {flags.data(), flags.data() + flags.size()};
}

int rich_op(Comparison op) {
    switch (op) {
        case Comparison::equal: return Py_EQ;
        case Comparison::greater: return Py_GT;
        case Comparison::less: return Py_LT;
        case Comparison::greater_equal: return Py_GE;
        case Comparison::less_equal: return Py_LE;
    }
    // Reached only for a value outside the listed comparisons.
    return Py_EQ;
}

// `column <op> value`, cell by cell; a missing cell passes no comparison.
std::vector<std::uint8_t> compare(const Module& mod, py::handle column, Comparison op, py::handle value) {
    // The fallback is the column's own element-wise comparison operator. Whatever pandas raises
    // there, such as a TypeError for a text against numbers, propagates to the caller.
    if (auto flags = native_flags(mod, column, op, value)) return std::move(*flags);
    PyObject* result = PyObject_RichCompare(column.ptr(), value.ptr(), rich_op(op));
    if (!result) throw py::error_already_set();
    return to_flags(py::reinterpret_steal<py::object>(result));
}

// Whether each cell is one of `values`; a missing cell never is.
std::vector<std::uint8_t> member_of(const Module& mod, py::handle column, py::handle values) {
    // Membership in a one-element list is equality with that element, so the native kernels can
    // answer it. Longer lists, and any value that is not a list, go to `isin`.
    if (py::isinstance<py::list>(values) && py::len(values) == 1) {
        py::object only = py::reinterpret_borrow<py::list>(values)[0];
        if (auto flags = native_flags(mod, column, Comparison::equal, only)) return std::move(*flags);
    }
    return to_flags(column.attr("isin")(values));
}

// The flagged rows when `keep` is true, the unflagged ones otherwise, as an int64 array. `take`
// selects by position, so duplicate index labels do not disturb it.
py::object positions(const std::vector<std::uint8_t>& flags, bool keep) {
    std::vector<std::int64_t> rows;
    {
        py::gil_scoped_release release;
        rows = kernels::flagged_positions(flags, keep);
    }
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(rows.size()));
    std::copy(rows.begin(), rows.end(), out.mutable_data());
    return out;
}

// The value is a word length and must be an int, float or bool. Other values are refused before
// the column is read.
py::object long_words(const Module& mod, py::handle column, py::handle feature, py::handle value) {
    if (!(py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)))
        raise(PyExc_TypeError, "ConditionalFiltering: 'removeText' on " + quote_repr(feature) +
                                   " needs a number as its value (a word length), not " + pyhost::quote_repr(value));
    // Casting to object turns category and string columns into plain Python objects, so one text
    // reader serves them all.
    py::object texts_in = column.attr("astype")("object");  // category and string columns too
    py::dict kw;
    kw["skipna"] = false;
    // Missing cells are not skipped, so a single missing cell makes the column fail the text test.
    // A column with no rows infers as "empty" and passes.
    std::string inferred = py::str(mod("pd").attr("api").attr("types").attr("infer_dtype")(texts_in, **kw));
    if (inferred != "string" && inferred != "empty")
        raise(PyExc_TypeError, "ConditionalFiltering: 'removeText' needs texts, and the column " +
                                   quote_repr(feature) + " holds other cells (missing values included)");
    const double min_length = value.cast<double>();
    TextArray cells = text_array(texts_in);
    std::vector<std::string> kept;
    {
        py::gil_scoped_release release;
        kept = kernels::keep_long_words(cells.column, min_length);
    }
    py::list texts;
    for (const auto& t : kept) texts.append(py::str(t));
    py::dict object_dtype;
    object_dtype["dtype"] = "object";
    // An object array of the same length as the column, assigned by position.
    return mod("np").attr("array")(texts, **object_dtype);
}

// Conditions run in their configured order on the running frame, so each one sees only the rows
// the earlier ones left.
py::object transform(const Module& mod, Call& c) {
    py::object self = c.self();
    py::object casted = self.attr("casted_cfg");
    if (py::len(casted) == 0)
        raise_not_fitted("This ConditionalFiltering instance is not fitted yet. \n        Call 'fit' with "
                         "appropriate arguments before using this estimator.");
    // Until a `take` produces a new frame, `current` is the caller's frame itself. The in-place
    // drop and the column assignment below then write into it.
    py::object current = c["X"];
    for (py::handle condition : casted) {
        py::object feature = condition[py::str("featureName")];
        const Method method = method_of(condition[py::str("method")]);
        // A name that several columns carry gives a frame, whose comparison would blank cells
        // instead of selecting rows.
        if (method.effect != Effect::none) require_unique_columns("ConditionalFiltering", current, feature);
        py::object column = column_of("ConditionalFiltering", current, feature, "featureName");
        py::object value = condition[py::str("value")];
        switch (method.effect) {
            case Effect::keep:
                current = current.attr("take")(positions(compare(mod, column, method.op, value), true));
                break;
            case Effect::keep_class:
                current = current.attr("take")(positions(member_of(mod, column, value), true));
                break;
            case Effect::drop_class:
                current = current.attr("take")(positions(member_of(mod, column, value), false));
                break;
            case Effect::remove_equal: {
                // Removed by label: a row sharing its label with a matching row goes too.
                py::object labels = current.attr("index").attr("take")(
                    positions(compare(mod, column, Comparison::equal, value), true));
                // An empty label list skips the drop entirely.
                if (py::len(labels) > 0) {
                    py::dict kw;
                    kw["index"] = labels;
                    kw["inplace"] = true;
                    current.attr("drop")(**kw);
                }
                break;
            }
            case Effect::remove_text:
                // Replaces the column's cells in place; the rows stay as they are.
                current.attr("__setitem__")(feature, long_words(mod, column, feature, value));
                break;
            case Effect::none:
                break;
        }
    }
    return current;
}

void define_conditional_filtering(const Module& mod) {
    ClassBuilder cls(mod, "ConditionalFiltering", transformer_bases(),
                     "Filters the rows of a frame by configured conditions.\n\n"
                     "`cf_config` lists conditions {method, featureName, dataType, value}. `fit` casts\n"
                     "each value by its dataType into `casted_cfg`, once: \"Categorical\"/\"Text\" to text,\n"
                     "\"Decimal\" to float, \"Integer\" to a whole number (truncated), any other type to\n"
                     "the date-time text \"%Y-%m-%d %H:%M:%S\". Date values are read from the ISO 8601\n"
                     "forms YYYY-MM-DD and YYYY-MM-DD<any one character>HH[:MM[:SS[.fff|.ffffff]]],\n"
                     "optionally followed by an offset +HH:MM, +HH:MM:SS or +HH:MM:SS.ffffff (or -); the\n"
                     "fraction and the offset are dropped without converting the time. Other forms\n"
                     "(a zone letter such as Z, forms without separators, week dates) are refused.");
    // An empty `casted_cfg` is the unfitted state that `transform` refuses.
    cls.def("__init__", {arg("self"), arg("logger"), arg("cf_config")}, [](Call& c) -> py::object {
        py::object self = c.self();
        self.attr("logger") = c["logger"];
        self.attr("cf_config") = c["cf_config"];
        self.attr("casted_cfg") = py::list();
        return py::none();
    });
    // fit casts the conditions once in the step's life; new conditions are cast afresh.
    def_set_params(cls, {"cf_config"}, [](py::handle self) { self.attr("casted_cfg") = py::list(); });
    // Returns the step itself, so calls can be chained.
    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none())}, fit,
            "Casts the configured values into `casted_cfg` unless that holds conditions already.");
    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())},
            [mod](Call& c) -> py::object { return transform(mod, c); },
            "Applies the cast conditions in order and returns the filtered frame.");
    cls.def("fit_transform", {arg("self"), arg("X"), arg("y", py::none()), varkw("fit_params")},
            fit_then_transform);
    cls.build();
}

}  // namespace

PYBIND11_MODULE(row_gate, m) {
    init(m);
    Module mod(m);
    // Registers numpy and pandas under the names the code reads back with mod("np") and mod("pd").
    mod.import("np", "numpy");
    mod.import("pd", "pandas");
    define_conditional_filtering(mod);
}
