// Keyword tagging: the tags whose keywords occur in a text.
#include "pyhost/estimators.hpp"
#include "pyhost/column_checks.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

void define_text_tagger(const Module& mod) {
    ClassBuilder cls(mod, "TextTagger", transformer_bases(),
                     "Adds the column <column>___tags: the tags of `tags` (tag -> keywords) whose "
                     "keywords occur in the text as whole words, any case, joined by \", \" in "
                     "the order of `tags` (empty text when none).");
    cls.def("__init__", {arg("self"), arg("logger", py::none()), arg("column", py::none()),
                         arg("tags", py::none())},
            store_params({"logger", "column", "tags"}));
    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none())}, [](Call& c) -> py::object { return c.self(); });
    // The module is captured so that pandas and re can be reached when transform is called.
    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())}, [mod](Call& c) -> py::object {
        py::object self = c.self();
        py::object X = c["X"];
        py::object column = self.attr("column");
        require_unique_columns("TextTagger", X, column);
        py::object s = column_of("TextTagger", X, column, "column");
        py::object text = texts_or_empty(s);
        // Every row starts as an empty string on the text's index, so the per-tag pieces added
        // below line up row by row.
        py::object tagged = mod("pd").attr("Series")("", py::arg("index") = text.attr("index"), py::arg("dtype") = "object");
        py::object tags = self.attr("tags");
        if (!tags.is_none()) {
            py::object escape = mod("re").attr("escape");
            for (auto item : py::dict(tags)) {
                py::list words;
                // Keywords are escaped so they match literally; for example, "c.d" does not match
                // "cad".
                for (py::handle w : item.second) words.append(escape(str(w)));
                // A tag with no keywords can never match, so it is skipped.
                if (words.empty()) continue;
                // For tag "fruit" with keywords apple and pear, the pattern is \b(?:apple|pear)\b.
                // "Apple pie" matches (case is ignored below), but "apples" does not.
                std::string pattern = R"(\b(?:)" + str(py::str("|").attr("join")(words)) + R"()\b)";
                py::dict kw;
                kw["case"] = false;
                kw["regex"] = true;
                py::object hit = text.attr("str").attr("contains")(pattern, **kw);
                py::dict label;
                // Matching rows gain "fruit, " and the others gain "". Tags are added in the
                // dict's iteration order, so a row matching both fruit and veg holds "fruit, veg,
                // ".
                label[py::bool_(true)] = py::str(str(item.first) + ", ");
                label[py::bool_(false)] = py::str("");
                tagged = tagged + hit.attr("map")(label);
            }
        }
        // The trailing separator is dropped: "fruit, veg, " becomes "fruit, veg", and rows without
        // a tag stay "".
        X[derived_name(column, "tags")] =
            tagged.attr("str").attr("replace")(", $", "", py::arg("regex") = true);
        return X;
    });
    cls.build();
}

}  // namespace

PYBIND11_MODULE(text_tagger, m) {
    init(m);
    Module mod(m);
    mod.import("pd", "pandas");
    mod.import("re", "re");
    define_text_tagger(mod);
}
