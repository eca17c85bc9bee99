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
                     "values stay missing.");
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
        for (py::handle name : columns) {
            py::object s = X[name];
            py::object text = s.attr("where")(s.attr("isna")(), s.attr("astype")("str"));
            py::object cleaned = text.attr("str").attr("lower")()
                                     .attr("str").attr("replace")(R"([^\w\s]+)", " ", py::arg("regex") = true)
                                     .attr("str").attr("replace")(R"(\s+)", " ", py::arg("regex") = true)
                                     .attr("str").attr("strip")();
            X[name] = cleaned;
        }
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
