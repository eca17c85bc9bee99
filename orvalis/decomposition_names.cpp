// Column names produced by a fitted feature-decomposition step (PCA, FactorAnalysis, ...).
#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using namespace pyhost;

PYBIND11_MODULE(decomposition_names, m) {
    init(m);
    Module mod(m);
    mod.def(
        "get_decomposition_results", {arg("transformer"), arg("prior_column_names", py::none())},
        [](Call& c) -> py::object {
            py::object step = c["transformer"];
            py::list names;
            if (hasattr(step, "get_feature_names_out")) {
                // A decomposition's names do not depend on the names that reach it.
                for (auto n : step.attr("get_feature_names_out")()) names.append(py::str(n));
            } else {
                // Steps without names of their own: one column per fitted component.
                py::object count = getattr(step, "n_components_", py::none());
                if (count.is_none()) count = step.attr("components_").attr("shape")[py::int_(0)];
                std::string prefix = py::cast<std::string>(
                    py::str(step.attr("__class__").attr("__name__")).attr("lower")());
                for (long i = 0, n = py::cast<long>(count); i < n; ++i)
                    names.append(py::str(prefix + std::to_string(i)));
            }
            py::dict result;
            result["column_names"] = names;
            return result;
        },
        "Map with `column_names`: the names of the columns a fitted decomposition step produces.");
}
