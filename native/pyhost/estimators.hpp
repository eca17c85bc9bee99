// Small pieces shared by transformer classes built with pyhost.
#pragma once

#include "pyhost/pyhost.hpp"

#include <functional>
#include <initializer_list>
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

// What a class's constructor derives from its parameters, run again on the instance.
using Derive = std::function<void(py::handle self)>;

// Defines `set_params(self, **params)`: BaseEstimator.set_params, then `derive` when one of
// the `sources` parameters now holds another value than before the call, so that the
// instance does what one constructed with those parameters does. A parameter given the
// object it holds, or an equal one, changes nothing, so `set_params(**get_params())`
// leaves derived and fitted attributes (and whatever owners set on them since) as they
// were. When `derive` fails, the parameters given get their earlier objects back before
// the error propagates, as a constructor that fails leaves nothing behind.
// Instances read back from a pickle are not touched: they keep their stored attributes.
void def_set_params(ClassBuilder& cls, std::initializer_list<const char*> sources, Derive derive);

// The same for a class that derives several things: each `derive` runs when one of its own
// `sources` changed.
struct Derivation {
    std::vector<std::string> sources;
    Derive derive;
};
void def_set_params(ClassBuilder& cls, std::vector<Derivation> derivations);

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
