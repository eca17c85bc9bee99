// The strategy-table imputer: one fill value per column, learnt from the training frame
// or given by the user, written into the caller's strategy table.
#include "pyhost/pyhost.hpp"
#include "pyhost/column_checks.hpp"
#include "pyhost/estimators.hpp"

#include <string>

namespace py = pybind11;
using namespace pyhost;

namespace {

const char* const kStatisticWords[] = {"mean", "median", "mode", "min", "max", "st.dev"};

// Strategy text lower-cased with Python's own rules; empty for a cell that holds no text.
std::string lowered(py::handle strategy) {
    if (!py::isinstance<py::str>(strategy)) return {};
    return py::cast<std::string>(strategy.attr("lower")());
}

bool is_statistic_word(py::handle strategy) {
    if (!py::isinstance<py::str>(strategy)) return false;
    auto word = py::cast<std::string>(strategy);
    for (const char* w : kStatisticWords)
        if (word == w) return true;
    return false;
}

py::object convert_datatype(const Module& mod, py::object value, py::handle dtype) {
    if (!py::isinstance<py::str>(dtype)) return value;
    auto type = py::cast<std::string>(dtype);
    if (type == "Categorical" || type == "Text") return py::str(value);
    if (type == "Integer") return builtin("int")(builtin("float")(value));
    if (type == "Decimal") return builtin("float")(value);
    if (type == "Datetime") return mod("pd").attr("to_datetime")(value);
    if (type == "Boolean") return py::bool_(truthy(value));
    return value;
}

// The statistic a word names over one column, missing cells skipped; None when the
// column has no value to take a most frequent value from.
py::object statistic(const std::string& word, py::object column) {
    if (word == "mode") {
        py::object modes = column.attr("mode")();
        if (py::len(modes) == 0) return py::none();
        return modes.attr("iloc")[py::int_(0)];
    }
    if (word == "st.dev") return column.attr("std")();
    return column.attr(word.c_str())();
}

py::object schema_copy(py::handle table) {
    py::list columns;
    columns.append("colName");
    columns.append("dataType");
    return table[columns].attr("copy")();
}

// The two schemas: separate copies of the table's colName and dataType columns.
void derive(py::handle self) {
    py::object input_schema = schema_copy(self.attr("impute_strategies"));
    py::object output_schema = schema_copy(self.attr("impute_strategies"));
    self.attr("input_schema") = input_schema;
    self.attr("output_schema") = output_schema;
}

py::object fit(const Module& mod, py::object self, py::object X) {
    py::object table = self.attr("impute_strategies");
    py::list names = table["colName"].attr("tolist")();
    py::list types = table["dataType"].attr("tolist")();
    py::list strategies = table["imputationStrategy"].attr("tolist")();
    const std::size_t n = py::len(names);
    require_unique_columns("Imputer", X, names);

    // Everything is computed before the table is touched, so a failed fit leaves the
    // table as it was.
    py::list fills;
    for (std::size_t i = 0; i < n; ++i) fills.append(py::none());
    for (std::size_t i = 0; i < n; ++i) {
        py::object strategy = strategies[i];
        std::string word = lowered(strategy);
        if (word == "delete" || word == "custom") continue;
        py::object stat = py::none();
        if (is_statistic_word(strategy)) {
            const std::string statistic_word = py::cast<std::string>(strategy);
            py::object column = column_of("Imputer", X, names[i], "colName");
            stat = column_statistic("Imputer", statistic_word, names[i], column,
                                    [&]() { return statistic(statistic_word, column); });
        }
        if (is_missing(stat)) {
            // No statistic: the fill value stays missing and the column keeps its gaps. A
            // "Datetime" row still gets the missing timestamp that its conversion gives.
            py::object missing = stat.is_none() ? py::object(mod("np").attr("nan")) : stat;
            py::object type = types[i];
            if (py::isinstance<py::str>(type) && py::cast<std::string>(type) == "Datetime")
                missing = convert_datatype(mod, missing, type);
            fills[i] = missing;
        } else {
            fills[i] = convert_datatype(mod, stat, types[i]);
        }
    }
    py::object custom = self.attr("custom_imputation_feature");
    if (!custom.is_none()) {
        for (std::size_t i = 0; i < n; ++i) {
            py::object name = names[i];
            if (custom.contains(name)) fills[i] = custom[name];
        }
    }
    py::dict kw;
    kw["index"] = table.attr("index");
    kw["dtype"] = py::str("object");
    table["fill_value"] = mod("pd").attr("Series")(fills, **kw);
    return self;
}

py::object transform(py::object self, py::object X) {
    py::object table = self.attr("impute_strategies");
    py::list names = table["colName"].attr("tolist")();
    require_unique_columns("Imputer", X, names);
    py::list columns = X.attr("columns").attr("tolist")();
    for (py::handle column : columns) {
        std::size_t row = 0;
        const std::size_t n = py::len(names);
        while (row < n && !py::object(names[row]).equal(column)) ++row;
        if (row == n) continue;
        py::object fill = table["fill_value"].attr("iloc")[py::int_(row)];
        py::object strategy = table["imputationStrategy"].attr("iloc")[py::int_(row)];
        if (lowered(strategy) == "delete") {
            py::list subset;
            subset.append(column);
            py::dict kw;
            kw["subset"] = subset;
            kw["inplace"] = true;
            X.attr("dropna")(**kw);
            continue;
        }
        // A missing fill value has nothing to fill with; None still reaches the library,
        // which refuses it.
        if (!fill.is_none() && is_missing(fill)) continue;
        X[column] = X[column].attr("fillna")(fill);
    }
    return X;
}

void define_imputer(const Module& mod) {
    py::object base = import("sklearn.base");
    ClassBuilder cls(mod, "Imputer", {base.attr("BaseEstimator"), base.attr("TransformerMixin")},
                     "Fills missing values column by column as a strategy table says.");
    cls.def("__init__",
            {arg("self"), arg("impute_strategies"), arg("custom_imputation_feature", py::none())},
            [](Call& c) -> py::object {
                py::object self = c.self();
                self.attr("impute_strategies") = c["impute_strategies"];
                self.attr("custom_imputation_feature") = c["custom_imputation_feature"];
                derive(self);
                return py::none();
            });
    def_set_params(cls, {"impute_strategies"}, derive);
    cls.def_static("convert_datatype", {arg("value"), arg("dtype")}, [mod](Call& c) -> py::object {
        return convert_datatype(mod, c["value"], c["dtype"]);
    }, "The value converted to a column type word.");
    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none())}, [mod](Call& c) -> py::object {
        return fit(mod, c.self(), c["X"]);
    });
    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())},
            [](Call& c) -> py::object { return transform(c.self(), c["X"]); });
    cls.def("fit_transform", {arg("self"), arg("X"), arg("y", py::none())},
            fit_then_transform);
    cls.build();
}

}  // namespace

PYBIND11_MODULE(imputer, m) {
    init(m);
    Module mod(m);
    mod.import("pd", "pandas");
    mod.import("np", "numpy");
    define_imputer(mod);
}
