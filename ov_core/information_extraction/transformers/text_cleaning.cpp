// Text cleaning: lower case, punctuation to blanks, runs of blanks to one.
#include "pyhost/estimators.hpp"
#include "pyhost/column_checks.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

// Lower case, punctuation to blanks, runs of blanks to one, trimmed; missing values stay.
py::object cleaned_texts(py::handle column) {
    py::object text = column.attr("where")(column.attr("isna")(), column.attr("astype")("str"));
    return text.attr("str").attr("lower")()
        .attr("str").attr("replace")(R"([^\w\s]+)", " ", py::arg("regex") = true)
        .attr("str").attr("replace")(R"(\s+)", " ", py::arg("regex") = true)
        .attr("str").attr("strip")();
}

// A column of categories cleaned as texts and made categories again. An ordered column keeps
// its order: its categories are cleaned where they stand, and two that clean to one text
// become one at the first one's place. Unordered categories are those the cleaned values
// hold, as the data-frame library infers them.
py::object cleaned_categories(const Module& mod, py::handle column) {
    py::object pd = mod("pd");
    py::object dtype = column.attr("dtype");
    py::object cleaned = cleaned_texts(column.attr("astype")("object"));
    if (!truthy(dtype.attr("ordered"))) return cleaned.attr("astype")("category");
    py::object categories = dtype.attr("categories");
    py::object kept = pd.attr("unique")(cleaned_texts(pd.attr("Series")(categories.attr("astype")("object"))));
    py::object order = pd.attr("Index")(kept, py::arg("dtype") = categories.attr("dtype"));
    py::object values = pd.attr("Categorical")(cleaned, py::arg("categories") = order, py::arg("ordered") = true);
    return pd.attr("Series")(values, py::arg("index") = column.attr("index"), py::arg("name") = column.attr("name"));
}

void define_text_cleaning(const Module& mod) {
    ClassBuilder cls(mod, "TextCleaning", transformer_bases(),
                     "Cleans the text columns `columns` (one name or a list; None: every text "
                     "column) in place: lower case, punctuation replaced by blanks, blanks "
                     "collapsed and trimmed; missing values stay missing, and a column whose "
                     "values are all missing is left as it is. Text columns are columns of "
                     "objects, of strings and of categories of texts (an ordered one keeps its "
                     "order). A named column the data lack raises KeyError, and one of numbers, "
                     "booleans, dates, periods or intervals ValueError, before any column is "
                     "changed.");
    cls.def("__init__", {arg("self"), arg("logger", py::none()), arg("columns", py::none())},
            store_params({"logger", "columns"}));
    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none())}, [](Call& c) -> py::object { return c.self(); });
    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())}, [mod](Call& c) -> py::object {
        py::object X = c["X"];
        py::object columns = c.self().attr("columns");
        py::list names;
        if (columns.is_none()) {
            // Every text column, by the same test a named column must pass.
            py::object iloc = X.attr("iloc");
            py::list labels = X.attr("columns").attr("tolist")();
            for (std::size_t i = 0; i < labels.size(); ++i) {
                py::object column = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
                if (is_text_column(column)) names.append(labels[i]);
            }
        } else {
            names = named_columns(columns);
        }
        require_unique_columns("TextCleaning", X, names);
        // Every column is looked up and checked before the first is written, so a refusal
        // leaves the caller's frame as it was.
        require_text_columns("TextCleaning", X, names, "columns", "cleaned");
        py::list cleaned_columns;
        for (py::handle name : names) {
            py::object s = X[name];
            // A column nobody filled in has nothing to clean and keeps its dtype.
            if (all_missing(s))
                cleaned_columns.append(py::none());
            else if (py::isinstance(s.attr("dtype"), mod("pd").attr("CategoricalDtype")))
                cleaned_columns.append(cleaned_categories(mod, s));
            else
                cleaned_columns.append(cleaned_texts(s));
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
