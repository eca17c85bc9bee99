// Rule-based matching: one flag column per named pattern.
#include "pyhost/estimators.hpp"
#include "pyhost/column_checks.hpp"

#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pyhost;

namespace {

void define_rule_based_matcher(const Module& mod) {
    ClassBuilder cls(mod, "RuleBasedMatcher", transformer_bases(),
                     "For each entry of `patterns` (name -> regular expression) adds the column "
                     "<column>___<name>: 1 where the text of `column` matches, else 0 (missing "
                     "texts never match).");
    cls.def("__init__", {arg("self"), arg("logger", py::none()), arg("column", py::none()),
                         arg("patterns", py::none())},
            store_params({"logger", "column", "patterns"}));
    // Nothing is learned here; the patterns are read when transform runs.
    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none())}, [](Call& c) -> py::object { return c.self(); });
    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())}, [](Call& c) -> py::object {
        py::object self = c.self();
        py::object X = c["X"];
        py::object column = self.attr("column");
        // This check runs before the None test below, so it applies even when `patterns` is None.
        require_unique_columns("RuleBasedMatcher", X, column);
        py::object patterns = self.attr("patterns");
        // Without patterns, X comes back unchanged, with no column added.
        if (patterns.is_none()) return X;
        py::object s = column_of("RuleBasedMatcher", X, column, "column");
        py::object text = texts_or_empty(s);
        // Every pattern is matched before the first flag column is written, so a pattern
        // that is no regular expression leaves the caller's frame as it was.
        std::vector<std::pair<py::object, py::object>> flag_columns;
        // dict() takes a mapping or an iterable of pairs. Its iteration order sets the order in
        // which the flag columns are added.
        for (auto item : py::dict(patterns)) {
            py::dict kw;
            kw["regex"] = true;
            kw["na"] = false;
            // na=False turns missing texts into False, and int64 turns the booleans into 1 and 0.
            // For the pattern "good|fine", the text "Fine day" gives 0, since matching is case
            // sensitive, and "good" gives 1.
            py::object flags = text.attr("str").attr("contains")(item.second, **kw).attr("astype")("int64");
            flag_columns.emplace_back(derived_name(column, str(item.first)), flags);
        }
        // X is changed in place and returned. A flag column whose name already exists is
        // overwritten.
        for (auto& [name, flags] : flag_columns) X[name] = flags;
        return X;
    });
    cls.build();
}

}  // namespace

PYBIND11_MODULE(rule_based_matcher, m) {
    init(m);
    Module mod(m);
    define_rule_based_matcher(mod);
}
