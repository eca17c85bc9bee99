// String replacement: replaces whole cell values column by column by a list of rules.
#include "pyhost/pyhost.hpp"
#include "pyhost/column_checks.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

const char* const kNotFitted =
    "This StringReplacementTransformation instance is not fitted \n"
    "                yet. \n"
    "        Call 'fit' with appropriate arguments before using this estimator.";

// Column label -> {fromText: toText}; columns in the order of their first rule, and a later
// rule with the same column and fromText replaces an earlier one. Every rule is read before
// anything is returned, so a rule without a key fails before the frame is touched.
py::dict replacement_map(py::handle rules) {
    py::dict by_column;
    for (py::handle rule : rules) {
        py::object column = rule.attr("__getitem__")("featureName");
        py::dict inner;
        if (by_column.contains(column)) inner = py::dict(by_column[column]);
        inner[rule.attr("__getitem__")("fromText")] = rule.attr("__getitem__")("toText");
        by_column[column] = inner;
    }
    return by_column;
}

void define_string_replacement(const Module& mod) {
    py::object base = mod("sklearn_base");
    ClassBuilder cls(mod, "StringReplacementTransformer",
                     {base.attr("BaseEstimator"), base.attr("TransformerMixin")},
                     "Replaces whole cell values column by column.\n\n"
                     "`string_obj` is a list of rules, maps with `featureName` (the column),\n"
                     "`fromText` (the value to replace) and `toText` (the value written instead).");

    cls.def("__init__", {arg("self"), arg("logger"), arg("string_obj")}, [](Call& c) -> py::object {
        py::object self = c.self();
        self.attr("logger") = c["logger"];
        self.attr("output_schema") = py::list();
        self.attr("string_obj") = c["string_obj"];
        return py::none();
    });

    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none())}, [](Call& c) -> py::object {
        py::object self = c.self();
        py::list names;
        for (py::handle rule : self.attr("string_obj")) names.append(rule.attr("__getitem__")("featureName"));
        self.attr("input_features") = names;
        return self;
    }, "Records the column of every rule in `input_features`; the data are not read.");

    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())}, [](Call& c) -> py::object {
        py::object self = c.self();
        if (py::len(self.attr("string_obj")) == 0) raise_not_fitted(kNotFitted);
        return self.attr("_data_replace")(c["X"]);
    }, "Applies the rules to `X` in place and returns `X`.");

    cls.def("fit_transform", {arg("self"), arg("X"), arg("y", py::none()), varkw("fit_params")},
            fit_then_transform);

    cls.def("_data_replace", {arg("self"), arg("X")}, [](Call& c) -> py::object {
        py::object X = c["X"];
        py::dict mapping = replacement_map(c.self().attr("string_obj"));
        require_unique_columns("StringReplacementTransformer", X, mapping.attr("keys")());
        py::dict kw;
        kw["inplace"] = true;
        X.attr("replace")(mapping, **kw);
        return X;
    });

    cls.build();
}

}  // namespace

PYBIND11_MODULE(text_swap, m) {
    init(m);
    Module mod(m);
    mod.import("sklearn_base", "sklearn.base");
    define_string_replacement(mod);
}
