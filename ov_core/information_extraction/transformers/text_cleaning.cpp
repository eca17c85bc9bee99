// Text cleaning: lower case, punctuation to blanks, runs of blanks to one.
#include "pyhost/estimators.hpp"
#include "pyhost/column_checks.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

void define_text_cleaning(const Module& mod) {
    ClassBuilder cls(mod, "TextCleaning", transformer_bases(),
                     "Cleans the text columns `columns` (None: every text column) in place: lower "
                     "case, punctuation replaced by blanks, blanks collapsed and trimmed; missing "
                     "values stay missing, and a column whose values are all missing is left as it "
                     "is. A named column of numbers, booleans or dates is refused with ValueError "
                     "before any column is changed.");
    cls.def("__init__", {arg("self"), arg("logger", py::none()), arg("columns", py::none())},
            store_params({"logger", "columns"}));
    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none())}, [](Call& c) -> py::object { return c.self(); });
    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())}, [mod](Call& c) -> py::object {
        py::object X = c["X"];
        py::object columns = c.self().attr("columns");
        if (columns.is_none()) {
            py::list include;
            include.append("object");
            columns = X.attr("select_dtypes")(py::arg("include") = include).attr("columns");
        }
        require_unique_columns("TextCleaning", X, columns);
        // Every column is looked up and checked before the first is written, so a refusal
        // leaves the caller's frame as it was.
        py::list names = py::list(columns);
        require_text_columns("TextCleaning", X, names, "cleaned");
        py::list cleaned_columns;
        for (py::handle name : names) {
            py::object s = X[name];
            // A column nobody filled in has nothing to clean and keeps its dtype.
            if (all_missing(s)) {
                cleaned_columns.append(py::none());
                continue;
            }
            // Categories are cleaned as texts and made categories again: two that clean to
            // the same text become one.
            const bool categories = py::isinstance(s.attr("dtype"), mod("pd").attr("CategoricalDtype"));
            if (categories) s = s.attr("astype")("object");
            py::object text = s.attr("where")(s.attr("isna")(), s.attr("astype")("str"));
            py::object cleaned = text.attr("str").attr("lower")()
                                     .attr("str").attr("replace")(R"([^\w\s]+)", " ", py::arg("regex") = true)
                                     .attr("str").attr("replace")(R"(\s+)", " ", py::arg("regex") = true)
                                     .attr("str").attr("strip")();
            cleaned_columns.append(categories ? cleaned.attr("astype")("category") : cleaned);
        }
        for (std::size_t i = 0; i < names.size(); ++i)
            if (!cleaned_columns[i].is_none()) X[names[i]] = cleaned_columns[i];
        return X;
    });
    cls.build();
}

}  // namespace

PYBIND11_MODULE(text_cleaning, m) {
    init(m);
    Module mod(m);
    mod.import("pd", "pandas");
    define_text_cleaning(mod);
}
