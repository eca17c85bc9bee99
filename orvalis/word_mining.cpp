// Text vectors: turns text columns into term-count or TF-IDF term columns and back.
#include "pyhost/pyhost.hpp"
#include "pyhost/column_checks.hpp"
#include "pyhost/estimators.hpp"
#include "pyhost/quoting.hpp"

#include "kernels/text_parts.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pyhost;

namespace {

const char* const kNotFitted =
    "This TextExtractionTransformer instance is not fitted yet.\n"
    "                                "
    "Call 'fit' with appropriate arguments before using this estimator.";
const char* const kInvalidInput = "Input schema is invalid for the Text Extraction transformer.";

py::object item(py::handle mapping, const char* key) { return mapping.attr("__getitem__")(key); }

// The cells of the text column `name` of `X` as the vectorizers read them: a missing cell is
// empty text. A column of numbers, booleans or dates is refused in words (the vectorizer's
// own error names neither the step nor the column); one whose values are all missing, as a
// free-text column nobody filled in, gives empty texts.
py::object text_cells(py::handle X, py::handle name) {
    require_text_columns("TextExtractionTransformer", X, py::make_tuple(name), "colName", "turned into term columns");
    py::object column = X.attr("__getitem__")(name);
    if (!column.attr("hasnans").cast<bool>()) return column;
    py::object cells = column.attr("astype")("object");
    return cells.attr("where")(column.attr("notna")(), py::str(""));
}

// source column + "___" + term for every term the vectorizer knows, in its order.
py::list term_columns(py::handle column, py::handle vectorizer) {
    py::list names;
    py::object prefix = py::reinterpret_borrow<py::object>(column) + py::str("___");
    for (py::handle term : vectorizer.attr("get_feature_names_out")()) names.append(prefix + py::str(term));
    return names;
}

// Items of a map as a list, so that the map can be changed while they are walked.
py::list items_of(py::handle mapping) { return py::list(mapping.attr("items")()); }

// ---------------------------------------------------------------------------------------
// Building the vectorizers

py::object stop_words_for(const Module& mod, py::handle feature_config) {
    py::str language = item(feature_config, "nlpLanguage").attr("lower")();
    std::string word = language.cast<std::string>();
    if (word == "portuguese") return mod("stopwords").attr("words")("portuguese");
    if (word == "english") return py::str("english");
    raise(PyExc_ValueError, "Stop list is not defined for language: " + quote_text(word, kValueLimit));
}

py::object build_vectorizer(const Module& mod, py::handle config) {
    py::object feature = item(config, "nlpFeatureConfig");

    // The n-gram range runs from the smallest to the largest configured length.
    py::list lengths;
    for (py::handle entry : item(feature, "nGram")) lengths.append(item(entry, "value"));
    if (py::len(lengths) == 1) lengths.append(lengths[0]);
    py::object builtins = py::module_::import("builtins");
    py::tuple ngram_range = py::make_tuple(builtins.attr("min")(lengths), builtins.attr("max")(lengths));

    // "none" means no accent removal; the configuration itself keeps the null from now on.
    py::object strip = item(feature, "stripAccents");
    if (py::isinstance<py::str>(strip) && strip.cast<std::string>() == "none")
        feature.attr("__setitem__")("stripAccents", py::none());

    py::object stop_words = stop_words_for(mod, feature);

    py::str method = item(feature, "nlpFeatureExtractionMethod").attr("lower")();
    py::object kind = method.cast<std::string>() == "countvectorizer" ? mod("CountVectorizer")
                                                                       : mod("TfidfVectorizer");
    return kind(**kwargs({
        {"max_features", item(feature, "nFeatureCount")},
        {"stop_words", stop_words},
        {"strip_accents", item(feature, "stripAccents")},
        {"analyzer", py::str("word")},
        {"ngram_range", ngram_range},
        {"decode_error", item(feature, "decodeError")},
    }));
}

// Column name -> unfitted vectorizer, in configuration order; a later configuration of the
// same column replaces the earlier one's vectorizer at its place.
py::object get_vectorizer(const Module& mod, py::handle self) {
    py::dict vectorizers;
    for (py::handle config : self.attr("nlp_configs")) {
        py::object vectorizer = build_vectorizer(mod, config);
        vectorizers[item(config, "colName")] = vectorizer;
    }
    return vectorizers;
}

// ---------------------------------------------------------------------------------------
// Fit

py::list schema_text_columns(py::handle schema) {
    // Built without a schema: no text columns come from it.
    if (schema.is_none() || (py::isinstance<py::list>(schema) && py::len(schema) == 0)) return py::list();
    py::object rows = schema.attr("__getitem__")(item(schema, "dataType").attr("__eq__")("Text"));
    return py::list(item(rows, "colName"));
}

py::list contains_filter(py::handle names, py::handle pool, bool keep_if_in_pool) {
    py::list chosen;
    for (py::handle name : names) {
        bool in_pool = pool.attr("__contains__")(name).cast<bool>();
        if (in_pool == keep_if_in_pool && !chosen.contains(name)) chosen.append(name);
    }
    return chosen;
}

// The text columns in use: those the pipeline names beyond `input_features`, else the
// frame's columns that the schema calls text, else `input_features` as given.
py::list choose_columns(py::handle self, py::handle X) {
    py::object input_features = self.attr("input_features");
    py::list from_pipeline = contains_filter(self.attr("input_features_from_pipeline"), input_features, false);
    if (py::len(from_pipeline)) return from_pipeline;
    py::list from_schema = contains_filter(X.attr("columns"), self.attr("input_features_from_schema"), true);
    if (py::len(from_schema)) return from_schema;
    return py::list(input_features);
}

// Fits the vectorizer of the column `name`. The vectorizer's own refusals name neither the
// step nor the column: a column that yields no term ("empty vocabulary") is said in words,
// with the reason, and any other refusal (a setting it does not take) is quoted after the
// step and the column.
void fit_vectorizer(py::handle vectorizer, py::handle X, py::handle name) {
    py::object cells = text_cells(X, name);
    guard(
        [&]() -> py::object { return vectorizer.attr("fit")(cells); },
        [&](const Failure& failure) -> py::object {
            // Undecodable bytes under decodeError "strict" keep the codec's own error.
            if (!failure.is(PyExc_ValueError) || failure.is(PyExc_UnicodeError)) failure.reraise();
            const std::string step = "TextExtractionTransformer: ";
            const std::string column = "the column " + quote_repr(name);
            if (failure.text().rfind("empty vocabulary", 0) == 0) {
                py::object stripped = cells.attr("astype")("str").attr("str").attr("strip")();
                const bool blank = truthy(stripped.attr("eq")("").attr("all")());
                raise(PyExc_ValueError,
                      step + column + " gives no term to learn from: " +
                          (blank ? "all its values are missing or empty. Fit the step on rows where it holds texts."
                                 : "its texts hold no word the vectorizer counts (only stop words, one-character "
                                   "words or punctuation, or fewer words than the n-gram length)."));
            }
            raise(PyExc_ValueError, step + "the vectorizer of " + column + " could not be fitted: " + failure.brief());
        });
}

py::object fit(py::object self, py::object X) {
    self.attr("input_features_from_schema") = schema_text_columns(self.attr("input_schema"));
    py::list features = choose_columns(self, X);
    self.attr("features_to_use") = features;
    py::object vectorizers = self.attr("_get_vectorizer")();
    self.attr("vectorizer_obj") = vectorizers;
    if (py::len(features)) {
        py::list read;
        for (py::handle name : features) read.append(name);
        for (py::handle pair : items_of(vectorizers)) read.append(py::reinterpret_borrow<py::tuple>(pair)[0]);
        require_unique_columns("TextExtractionTransformer", X, read);
        for (py::handle pair : items_of(vectorizers)) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
            fit_vectorizer(kv[1], X, kv[0]);
        }
    }
    return self;
}

// ---------------------------------------------------------------------------------------
// Transform

py::object text_feature_extraction(const Module& mod, py::object self, py::object X) {
    py::object pd = mod("pd");
    py::object index = X.attr("index");
    py::object columns = self.attr("columns");
    py::list frames;
    py::list blocks;
    for (py::handle pair : items_of(self.attr("vectorizer_obj"))) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        py::object matrix = kv[1].attr("transform")(text_cells(X, kv[0]));
        py::list names = term_columns(kv[0], kv[1]);
        blocks.append(pd.attr("DataFrame")(matrix.attr("toarray")(),
                                           **kwargs({{"columns", names}, {"index", index}})));
        columns.attr("__setitem__")(kv[0], names);
    }
    frames.append(X.attr("drop")(**kwargs({{"columns", self.attr("features_to_use")}})));
    for (py::handle block : blocks) frames.append(block);
    py::object output = pd.attr("concat")(frames, **kwargs({{"axis", py::int_(1)}}));
    self.attr("output_schema") = mod("DataFrameSchema").attr("get_output_schema")(output.attr("copy")());
    return output;
}

py::object transform(const Module& mod, py::object self, py::object X) {
    py::object features = self.attr("features_to_use");
    if (py::len(features) == 0) raise_not_fitted(kNotFitted);
    // Every column is read: the text columns, and the whole output for its schema.
    require_unique_columns("TextExtractionTransformer", X);
    py::object present = X.attr("columns");
    for (py::handle name : features)
        if (!present.attr("__contains__")(name).cast<bool>()) raise(mod("InvalidSchema"), py::str(kInvalidInput));
    return self.attr("_text_feature_extraction")(X);
}

// ---------------------------------------------------------------------------------------
// Inverse transform

// The known terms of every row, joined by single spaces.
py::list rebuilt_text(py::handle vectorizer, py::object block) {
    std::vector<std::string> terms;
    std::vector<std::size_t> lengths;
    for (py::handle row : vectorizer.attr("inverse_transform")(block.attr("to_numpy")())) {
        std::size_t count = 0;
        for (py::handle term : row) {
            terms.push_back(py::str(term).cast<std::string>());
            ++count;
        }
        lengths.push_back(count);
    }
    std::vector<std::string> rows;
    {
        py::gil_scoped_release release;
        rows = ov::kernels::join_row_terms(terms, lengths);
    }
    py::list texts;
    for (const auto& text : rows) texts.append(py::str(text));
    return texts;
}

py::object inverse_transform(const Module& mod, py::object self, py::object X) {
    require_unique_columns("TextExtractionTransformer", X);
    py::object pd = mod("pd");
    py::object work = X.attr("copy")();
    py::dict texts;
    if (py::len(self.attr("features_to_use"))) {
        for (py::handle pair : items_of(self.attr("vectorizer_obj"))) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
            py::list names = term_columns(kv[0], kv[1]);
            texts[kv[0]] = rebuilt_text(kv[1], work.attr("__getitem__")(names));
            work.attr("drop")(**kwargs({{"columns", names}, {"inplace", py::bool_(true)}}));
        }
    }
    if (py::len(texts) == 0) return work;
    py::object rebuilt = pd.attr("DataFrame")(texts, **kwargs({{"index", X.attr("index")}}));
    return pd.attr("concat")(py::make_tuple(rebuilt, work), **kwargs({{"axis", py::int_(1)}}));
}

// ---------------------------------------------------------------------------------------

// No schema (None) is kept as an empty list.
void derive(py::handle self) {
    if (self.attr("input_schema").is_none()) self.attr("input_schema") = py::list();
}

void define_text_extraction(const Module& mod) {
    py::object base = mod("sklearn_base");
    ClassBuilder cls(mod, "TextExtractionTransformer",
                     {base.attr("BaseEstimator"), base.attr("TransformerMixin")},
                     "Turns text columns into term columns <column>___<term>.\n\n"
                     "`nlp_configs` holds one map per text column: `colName` and the vectorizer\n"
                     "settings under `nlpFeatureConfig` (nGram, stripAccents, nlpLanguage,\n"
                     "nlpFeatureExtractionMethod, nFeatureCount, decodeError).");

    cls.def("__init__",
            {arg("self"), arg("logger"), arg("nlp_configs"), arg("input_features"), arg("input_schema", py::none())},
            [](Call& c) -> py::object {
                py::object self = c.self();
                self.attr("logger") = c["logger"];
                self.attr("nlp_configs") = c["nlp_configs"];
                self.attr("input_features") = c["input_features"];
                self.attr("input_schema") = c["input_schema"];
                derive(self);
                self.attr("input_features_from_pipeline") = py::list();
                self.attr("input_features_from_schema") = py::list();
                self.attr("features_to_use") = py::list();
                self.attr("vectorizer_obj") = py::none();
                self.attr("columns") = py::dict();
                self.attr("output_schema") = py::list();
                return py::none();
            });
    def_set_params(cls, {"input_schema"}, derive);

    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none())},
            [](Call& c) -> py::object { return fit(c.self(), c["X"]); },
            "Chooses the text columns in use and fits one vectorizer per configured column.");

    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())},
            [mod](Call& c) -> py::object { return transform(mod, c.self(), c["X"]); },
            "Returns the frame without the text columns in use, followed by the term columns.");

    cls.def("fit_transform", {arg("self"), arg("X"), arg("y", py::none()), varkw("fit_params")},
            [](Call& c) -> py::object {
                py::object self = c.self();
                self.attr("fit")(c["X"], **kwargs({{"y", py::none()}}));
                return self.attr("transform")(c["X"], **kwargs({{"y", py::none()}}));
            });

    cls.def("inverse_transform", {arg("self"), arg("X")},
            [mod](Call& c) -> py::object { return inverse_transform(mod, c.self(), c["X"]); },
            "Rebuilds each text column from its term columns as the known terms joined by spaces.");

    cls.def("_get_vectorizer", {arg("self")},
            [mod](Call& c) -> py::object { return get_vectorizer(mod, c.self()); });

    cls.def("_text_feature_extraction", {arg("self"), arg("X")},
            [mod](Call& c) -> py::object { return text_feature_extraction(mod, c.self(), c["X"]); });

    cls.build();
}

// Runs once at load: the Portuguese stop words come from NLTK's corpus, so fetch it when
// NLTK cannot find it. A failing download makes the load fail.
void ensure_stopword_corpus(const Module& mod) {
    py::object nltk = mod("nltk");
    try {
        nltk.attr("data").attr("find")("corpora/stopwords");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_LookupError)) throw;
        nltk.attr("download")("stopwords");
    }
}

}  // namespace

PYBIND11_MODULE(word_mining, m) {
    init(m);
    Module mod(m);
    mod.import("pd", "pandas");
    mod.import("nltk", "nltk");
    mod.import_from("stopwords", "nltk.corpus", "stopwords");
    mod.import("sklearn_base", "sklearn.base");
    mod.import_from("CountVectorizer", "sklearn.feature_extraction.text", "CountVectorizer");
    mod.import_from("TfidfVectorizer", "sklearn.feature_extraction.text", "TfidfVectorizer");
    mod.import_from("InvalidSchema", "orvalis.mishaps", "InvalidSchema");
    mod.import_from("DataFrameSchema", "ov_core.tabular_data.transformers.build_schema", "DataFrameSchema");
    define_text_extraction(mod);
    ensure_stopword_corpus(mod);
}
