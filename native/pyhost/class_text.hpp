// The text that names a class. One class reaches the system in several types: a model
// record names the classes of a 0/1 target "0" and "1", a target column with a missing
// value holds 0.0 and 1.0, and incoming rows read from a text file hold "0" and "1".
// Wherever target values and class names are compared, they are compared by this text.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <unordered_map>

namespace pyhost {

namespace py = pybind11;

// The class a value names, as text: a text as it is; a float holding a whole number as
// that integer's text (1.0 names the class "1", -0.0 the class "0"); any other value its
// str(). A missing value (None, NaN, NaT, NA) names no class.
std::optional<std::string> class_text(py::handle value);

// Classes looked up by the text they are named by; of several classes with one text the
// first counts.
class ClassTexts {
public:
    ClassTexts() = default;
    explicit ClassTexts(py::handle classes);
    void add(py::handle value);
    // The class named like `value`, or a null handle when none is (or `value` is missing).
    py::object find(py::handle value) const;
    bool holds(const std::string& text) const { return by_text_.count(text) > 0; }
    bool empty() const { return by_text_.empty(); }

private:
    std::unordered_map<std::string, py::object> by_text_;
};

// `values` (a sequence) with every value that names one of the classes replaced by that
// class; the other values, missing ones included, stay as they are.
py::list as_classes(py::handle values, const ClassTexts& classes);

}  // namespace pyhost
