// Small pieces shared by transformer classes built with pyhost.
#pragma once

#include "pyhost/pyhost.hpp"

#include <string>
#include <vector>

namespace pyhost {

// An `__init__` body that stores each named parameter as the attribute of the same name,
// the very object received (scikit-learn's get_params and clone rely on it).
inline Body store_params(std::vector<std::string> names) {
    return [names = std::move(names)](Call& c) -> py::object {
        py::object self = c.self();
        for (const auto& n : names) py::setattr(self, n.c_str(), c[n]);
        return py::none();
    };
}

// scikit-learn's text for use before fit, with the class name as label.
inline std::string not_fitted_text(const std::string& class_name) {
    return "This " + class_name + " instance is not fitted yet.\n Call 'fit' with appropriate "
           "arguments before using this estimator.";
}

// The bases of every transformer: BaseEstimator, TransformerMixin.
inline std::vector<py::object> transformer_bases() {
    py::object base = import("sklearn.base");
    return {base.attr("BaseEstimator"), base.attr("TransformerMixin")};
}

// The derived column name: source label, "___", part.
inline py::object derived_name(py::handle source, const std::string& part) {
    return py::str(str(source) + "___" + part);
}

}  // namespace pyhost
