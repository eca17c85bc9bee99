// Word vectors: each text as the mean vector of its known words.
#include "pyhost/estimators.hpp"
#include "pyhost/column_checks.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

void define_word_embedder(const Module& mod) {
    ClassBuilder cls(mod, "WordEmbedder", transformer_bases(),
                     "Adds the columns <column>___0 ... <column>___<d-1>: the mean of the vectors "
                     "of the text's words (lower case) that the vector file knows, zeros when none "
                     "is. `model_path` names the vector file, one word and its d numbers per line "
                     "separated by blanks; fit reads it into `vectors_`.");
    cls.def("__init__", {arg("self"), arg("logger", py::none()), arg("column", py::none()),
                         arg("model_path", py::none())},
            store_params({"logger", "column", "model_path"}));
    // X is optional because fit reads only model_path, so it can run without data.
    cls.def("fit", {arg("self"), arg("X", py::none()), arg("y", py::none())}, [mod](Call& c) -> py::object {
        py::object self = c.self();
        py::dict kw;
        kw["sep"] = " ";
        kw["header"] = py::none();
        kw["index_col"] = 0;
        // Quoting 3 is csv.QUOTE_NONE, so quote characters stay part of a word. With NA detection
        // off, words such as "NA" or "null" stay words instead of becoming missing labels.
        kw["quoting"] = 3;
        kw["keep_default_na"] = false;
        kw["na_filter"] = false;
        // Every field after the word must parse as a number, or astype raises.
        py::object table = mod("pd").attr("read_csv")(self.attr("model_path"), **kw).attr("astype")("float64");
        // Labels are lower-cased to match the lower-cased words of the texts.
        table.attr("index") = table.attr("index").attr("astype")("str").attr("str").attr("lower")();
        py::dict first;
        first["keep"] = "first";
        // Lower-casing can make "The" and "the" collide; the one appearing first in the file wins.
        py::object unique = table[~table.attr("index").attr("duplicated")(**first)];
        self.attr("vectors_") = unique.attr("to_numpy")();
        // Row i of vectors_ is the vector of vocabulary_[i].
        self.attr("vocabulary_") = unique.attr("index").attr("tolist")();
        return self;
    });
    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())}, [mod](Call& c) -> py::object {
        py::object self = c.self();
        if (!py::hasattr(self, "vectors_")) raise_not_fitted(not_fitted_text("WordEmbedder"));
        py::object pd = mod("pd");
        py::object np = mod("np");
        py::object X = c["X"];
        py::object column = self.attr("column");
        require_unique_columns("WordEmbedder", X, column);
        py::object vectors = self.attr("vectors_");
        const auto width = vectors.attr("shape")[py::int_(1)].cast<py::ssize_t>();
        // The positional index 0..n-1 lets each exploded word carry its row number, which the
        // reindex below relies on.
        py::object s = column_of("WordEmbedder", X, column, "column").attr("reset_index")(py::arg("drop") = true);
        py::object text = texts_or_empty(s);
        // findall gives each row its list of words, and explode yields one entry per word under
        // that row's number. "Hi hi there" gives hi, hi and there under one label. Rows without
        // words become NaN and are dropped here.
        py::object words = text.attr("str").attr("lower")().attr("str").attr("findall")(R"(\w+)")
                               .attr("explode")().attr("dropna")();
        py::object vocabulary = pd.attr("Index")(self.attr("vocabulary_"));
        // Each word maps to its row in vectors_, or to -1 when it is unknown; only rows at 0 or
        // above are kept.
        py::object rows = vocabulary.attr("get_indexer")(words);
        py::object known = rows.attr("__ge__")(0);
        py::object picked = pd.attr("DataFrame")(vectors[rows[known]],
                                                 py::arg("index") = words.attr("index")[known]);
        // Vectors are averaged per text row, and a repeated word counts each time: [1, 2] and [3,
        // 4] give [2, 3]. Rows with no known word are absent from the groupby, so reindexing to
        // every position makes them NaN, and fillna turns them into zeros.
        py::object mean = picked.attr("groupby")(py::arg("level") = 0).attr("mean")()
                              .attr("reindex")(np.attr("arange")(py::len(X))).attr("fillna")(0.0).attr("to_numpy")();
        // Column j of the mean matrix becomes <column>___j, assigned by position.
        for (py::ssize_t j = 0; j < width; ++j)
            X[derived_name(column, std::to_string(j))] =
                mean[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
        return X;
    });
    cls.build();
}

}  // namespace

PYBIND11_MODULE(word_embedder, m) {
    init(m);
    Module mod(m);
    mod.import("np", "numpy");
    mod.import("pd", "pandas");
    define_word_embedder(mod);
}
