// Reading the maps a host hands over (requests, records), and calls that must not print a
// library warning the host cannot act on.
#pragma once

#include "pyhost/pyhost.hpp"

#include <functional>
#include <initializer_list>
#include <string>

namespace pyhost {

namespace py = pybind11;

// Defines the module's `MissingKeyError`, a KeyError whose text is its message as written
// (a plain KeyError shows its message quoted, as it shows a bare key). Call at load time in
// a module that uses `required` or `require_keys`.
void define_missing_key_error(const Module& mod);

// map[key]. A map without the key raises the module's MissingKeyError with the text
// "<owner> has no '<key>'." ("The request has no 'mergeData'.").
py::object required(const Module& mod, py::handle map, const char* key, const std::string& owner);

// map[key], raising `error` (an exception type) with the same text when the key is missing:
// for modules whose failures the caller answers in its own way, not as a KeyError.
py::object required_or(py::handle error, py::handle map, const char* key, const std::string& owner);

// The same check for several keys at once, in the order given; nothing is returned.
void require_keys(const Module& mod, py::handle map, std::initializer_list<const char*> keys,
                  const std::string& owner);

// body(), with warnings of `category` whose text starts with `message` ignored for the
// length of the call only (warnings.catch_warnings); every other warning shows as usual.
py::object ignoring_warning(const char* message, py::handle category,
                            const std::function<py::object()>& body);

}  // namespace pyhost
