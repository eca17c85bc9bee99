/*
 * Turns Python objects and columns into short text that a message can quote. Each public function
 * runs its Python work inside guard, so a failing str, repr, import or dtype inference gives a
 * fallback instead of an exception: a "<Type that cannot be printed>" placeholder, the word
 * "values", or an empty string. Printed text always passes through quote_text, which bounds its
 * length.
 */
#include "pyhost/quoting.hpp"

#include "kernels/bounded_text.hpp"
#include "pyhost/pyhost.hpp"

namespace pyhost {

namespace {

// The series behind a column handle: a group-by holds its column as `obj`.
py::object series_of(py::handle column) {
    // Anything with an `obj` attribute is unwrapped to that object; anything else is used as
    // given.
    if (py::hasattr(column, "obj")) return column.attr("obj");
    return py::reinterpret_borrow<py::object>(column);
}

// str() or repr() of a value whose own method may fail; the failure is not the story.
std::string printed(py::handle obj, bool as_repr) {
    std::string text;
    guard(
        [&]() -> py::object {
            text = as_repr ? pyhost::repr(obj) : pyhost::str(obj);
            return py::none();
        },
        [&](const Failure&) -> py::object {
            // The placeholder names only the type, so none of the value's own text is quoted.
            text = "<" + pyhost::str(py::type::of(obj).attr("__name__")) + " that cannot be printed>";
            return py::none();
        });
    return text;
}

}  // namespace

std::string quote_text(const std::string& text, std::size_t limit) {
    return ov::kernels::bounded_text(text, limit);
}

std::string quote_str(py::handle obj, std::size_t limit) { return quote_text(printed(obj, false), limit); }

std::string quote_repr(py::handle obj, std::size_t limit) { return quote_text(printed(obj, true), limit); }

std::string column_kind(py::handle column) {
    std::string kind = "values";
    guard(
        [&]() -> py::object {
            py::object values = series_of(column);
            py::object infer = import("pandas").attr("api").attr("types").attr("infer_dtype");
            // With skipna=true, missing values do not affect the inferred kind; repr quotes it,
            // giving e.g. "values of the kind 'mixed' (type object)".
            kind = "values of the kind " + pyhost::repr(infer(values, py::arg("skipna") = true)) + " (type " +
                   pyhost::str(values.attr("dtype")) + ")";
            return py::none();
        },
        [](const Failure&) -> py::object { return py::none(); });
    return kind;
}

std::string first_non_number(py::handle column) {
    std::string example;
    guard(
        [&]() -> py::object {
            py::object values = series_of(column);
            // Only object-dtype columns are searched; any other dtype leaves the example empty.
            if (!py::hasattr(values, "dtype") || pyhost::str(values.attr("dtype").attr("kind")) != "O")
                return py::none();
            // A value that does not read as a number tells best why no statistic can be taken
            // ("n/a" among texts of numbers).
            py::object numbers = import("pandas").attr("to_numeric")(values, py::arg("errors") = "coerce");
            // Present values that to_numeric could not read: for ["1", "n/a", None], only "n/a" is
            // picked, since None is missing both before and after coercion.
            py::object unread = values[numbers.attr("isna")() & values.attr("notna")()];
            if (py::len(unread) > 0) {
                // iloc takes the first match by position, so the index labels play no part.
                example = quote_repr(unread.attr("iloc")[py::int_(0)]);
                return py::none();
            }
            py::object number = import("numbers").attr("Number");
            py::object np_bool = import("numpy").attr("bool_");
            // Second pass: for ["32", 5], to_numeric reads both, so nothing is found above; this
            // loop then quotes '32', the first present value that is neither a number nor a numpy
            // bool.
            for (py::handle v : values.attr("to_numpy")()) {
                if (is_missing(v) || py::isinstance(v, number) || py::isinstance(v, np_bool)) continue;
                example = quote_repr(v);
                break;
            }
            return py::none();
        },
        [](const Failure&) -> py::object { return py::none(); });
    return example;
}

}  // namespace pyhost
