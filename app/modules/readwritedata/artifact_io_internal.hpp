// Declarations shared by the files of the object store module.
#pragma once

#include "pyhost/arguments.hpp"
#include "pyhost/pyhost.hpp"

#include <initializer_list>
#include <string>

namespace artifact_io {

namespace py = pybind11;

// The message texts the store answers with in place of an object.
inline constexpr const char* older_version_message =
    "The model/pipeline has been trained on older version and cannot be loaded. Please "
    "perform the EDA/training again.";
inline constexpr const char* incompatible_message =
    "The object is not compatible with current version of scikit-learn. Please try running "
    "the process again.";

// `from <module> import <names...>`: the names in the order given. A missing name raises
// ImportError with the interpreter's own wording, as the statement would.
py::list import_names(const char* module, std::initializer_list<const char*> names);

// TypeError unless `value` is exactly a str or None (a subclass of str is refused).
using pyhost::require_text_or_none;

// print(text) on the interpreter's standard output.
void print_line(const std::string& text);

void define_keras_pickling(const pyhost::Module& mod);  // unpack, make_keras_picklable
void define_read_object(const pyhost::Module& mod);
void define_compatibility_check(const pyhost::Module& mod);
void define_write_object(const pyhost::Module& mod);
void define_unpickler(const pyhost::Module& mod);

}  // namespace artifact_io
