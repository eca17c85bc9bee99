// Lexicon sentiment: the mean score of the words of a text that the lexicon knows.
#include "pyhost/estimators.hpp"
#include "pyhost/column_checks.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

// The words of each text (lower case, runs of word characters), one row per word, the
// rows labelled by the position of their text.
py::object words_by_position(py::handle series) {
    // The index is reset so the labels are positions 0..n-1, which transform later reindexes by.
    // The frame's own index plays no part.
    py::object s = series.attr("reset_index")(py::arg("drop") = true);
    py::object text = texts_or_empty(s);
    // Each word becomes one row carrying its text's label. Texts with no words explode to NaN,
    // which dropna removes. "Good, GOOD day" at position 2 gives (2, good), (2, good), (2, day).
    return text.attr("str").attr("lower")().attr("str").attr("findall")(R"(\w+)").attr("explode")().attr("dropna")();
}

void define_sentiment_analyzer(const Module& mod) {
    ClassBuilder cls(mod, "SentimentAnalyzer", transformer_bases(),
                     "Adds the column <column>___sentiment: the mean score of the words of the "
                     "text found in the lexicon (0.0 when none is). `model_path` names the lexicon "
                     "file, one word and its score per line separated by a tab; fit reads it "
                     "into `lexicon_`.");
    cls.def("__init__", {arg("self"), arg("logger", py::none()), arg("column", py::none()),
                         arg("model_path", py::none())},
            store_params({"logger", "column", "model_path"}));
    // X and y are ignored; only the file at `model_path` is read.
    cls.def("fit", {arg("self"), arg("X", py::none()), arg("y", py::none())}, [mod](Call& c) -> py::object {
        py::object self = c.self();
        py::dict kw;
        kw["sep"] = "\t";
        kw["header"] = py::none();
        py::list names;
        names.append("word");
        names.append("score");
        kw["names"] = names;
        kw["quoting"] = 3;  // no quoting: words may hold quote characters
        // Without this, words such as "NA" or "null" would be read as missing values rather than
        // as words.
        kw["keep_default_na"] = false;
        py::object table = mod("pd").attr("read_csv")(self.attr("model_path"), **kw);
        // A score that is not a number makes this conversion raise, and then no lexicon is stored.
        py::object scores = table["score"].attr("astype")("float64");
        scores.attr("index") = table["word"].attr("astype")("str").attr("str").attr("lower")();
        // Words are lower-cased to match the lower-cased text. Entries that coincide afterwards
        // are averaged: "Good 2" and "good 4" give good = 3.0.
        self.attr("lexicon_") = scores.attr("groupby")(py::arg("level") = 0).attr("mean")().attr("to_dict")();
        return self;
    });
    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())}, [mod](Call& c) -> py::object {
        py::object self = c.self();
        // The step counts as fitted only once `lexicon_` exists.
        if (!py::hasattr(self, "lexicon_")) raise_not_fitted(not_fitted_text("SentimentAnalyzer"));
        py::object X = c["X"];
        py::object column = self.attr("column");
        require_unique_columns("SentimentAnalyzer", X, column);
        py::object words = words_by_position(column_of("SentimentAnalyzer", X, column, "column"));
        // Unknown words map to NaN and are dropped. A known word that repeats counts once per
        // occurrence.
        py::object scores = words.attr("map")(self.attr("lexicon_")).attr("dropna")();
        py::object mean = scores.attr("astype")("float64").attr("groupby")(py::arg("level") = 0).attr("mean")();
        py::object positions = mod("np").attr("arange")(py::len(X));
        // Reindexing over 0..len(X)-1 adds texts with no known word as NaN, which become 0.0.
        // "good day" with good = 3 and day unknown gives 3.0. to_numpy makes the assignment
        // positional rather than aligned to X's index.
        py::object values = mean.attr("reindex")(positions).attr("fillna")(0.0).attr("to_numpy")();
        // An existing column of that name is overwritten, and X is changed in place.
        X[derived_name(column, "sentiment")] = values;
        return X;
    });
    cls.build();
}

}  // namespace

PYBIND11_MODULE(sentiment_analyzer, m) {
    init(m);
    Module mod(m);
    mod.import("np", "numpy");
    mod.import("pd", "pandas");
    define_sentiment_analyzer(mod);
}
