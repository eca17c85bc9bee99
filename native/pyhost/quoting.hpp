// What an error or log text quotes of things the system did not write: a library's message,
// a value, a file's content. The quoted part is bounded, so that a message stays readable
// and never carries the data: a column is described by its name, its kind and at most one
// example value, never by its values.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

namespace pyhost {

namespace py = pybind11;

// The most characters a quoted message or file content may take (cut with "...").
inline constexpr std::size_t kQuoteLimit = 300;
// The most characters one quoted value may take.
inline constexpr std::size_t kValueLimit = 60;

// `text` cut to `limit` characters with "..." at the end when it is longer.
std::string quote_text(const std::string& text, std::size_t limit = kQuoteLimit);
// str(obj) and repr(obj), cut the same way.
std::string quote_str(py::handle obj, std::size_t limit = kQuoteLimit);
std::string quote_repr(py::handle obj, std::size_t limit = kValueLimit);

// The kind of a column (a series, or a group-by of one) in words, as the data-frame library
// infers it: "values of the kind 'mixed' (type object)"; "values" when it cannot be told.
std::string column_kind(py::handle column);

// One present value of an object column that is no number, quoted with quote_repr: the
// first that does not read as a number ("n/a"), else the first that is not of a number
// type (a text "32"); empty when there is none or the column is not of object dtype.
std::string first_non_number(py::handle column);

}  // namespace pyhost
