// Extractive summaries: the leading sentences of a text.
#include "pyhost/estimators.hpp"
#include "pyhost/column_checks.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

void define_text_summarization(const Module& mod) {
    ClassBuilder cls(mod, "TextSummarization", transformer_bases(),
                     "Adds the column <column>___summary: the first `max_sentences` sentences "
                     "of the text (sentences end with . ! or ?); missing texts stay missing.");
    cls.def("__init__", {arg("self"), arg("logger", py::none()), arg("column", py::none()),
                         arg("max_sentences", py::int_(1))},
            store_params({"logger", "column", "max_sentences"}));
    // Nothing is learned: transform reads only the constructor parameters, so fit just returns the
    // estimator.
    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none())}, [](Call& c) -> py::object { return c.self(); });
    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())}, [](Call& c) -> py::object {
        py::object self = c.self();
        py::object X = c["X"];
        py::object column = self.attr("column");
        require_unique_columns("TextSummarization", X, column);
        py::object s = column_of("TextSummarization", X, column, "column");
        py::object text = texts_or_empty(s).attr("str").attr("strip")();
        // The lookbehind splits on whitespace that follows ., ! or ?, so each mark stays with its
        // sentence: "Hi. How are you? Fine" becomes ["Hi.", "How are you?", "Fine"]. Stripping
        // first stops leading or trailing blanks from producing empty pieces.
        py::object sentences = text.attr("str").attr("split")(R"((?<=[.!?])\s+)", py::arg("regex") = true);
        // Each list is cut to its first max_sentences items, so 2 keeps ["Hi.", "How are you?"];
        // None keeps every sentence.
        py::object head = sentences.attr("str")[py::slice(py::none(), self.attr("max_sentences"), py::none())];
        // The kept sentences are joined by one space, so the original whitespace between them is
        // not preserved.
        py::object summary = head.attr("str").attr("join")(" ");
        // Rows whose source value was missing get None instead of the text computed for them.
        X[derived_name(column, "summary")] = summary.attr("where")(s.attr("notna")(), py::none());
        return X;
    });
    cls.build();
}

}  // namespace

PYBIND11_MODULE(text_summarization, m) {
    init(m);
    Module mod(m);
    define_text_summarization(mod);
}
