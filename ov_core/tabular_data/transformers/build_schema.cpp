// Column schemas: the type word of each column of a frame, a frame formatted to its
// schema, and the comparison of two schemas.
//
// The schema table has one row per column in column order: `colName` (the label),
// `dataType` (one of "Integer", "Decimal", "Categorical", "Boolean", "Text", "Datetime";
// the rule is in kernels/type_inference.hpp; dtypes decide where they are unambiguous:
// category -> "Categorical", bool -> "Boolean", datetime64 -> "Datetime", integers ->
// "Integer", floats -> "Integer" when every value is whole). The schema of
// `get_formatted_data_and_schema` also holds `memType` (the dtype of the formatted column)
// and `mean` and `median` of the numeric columns (NaN for the others).
#include "build_schema_internal.hpp"
#include "pyhost/column_checks.hpp"
#include "pyhost/quoting.hpp"

namespace py = pybind11;
using namespace pyhost;
using namespace ov_core::schema;

namespace {

const char* kTypeWords[] = {"Integer", "Decimal", "Categorical", "Boolean", "Text", "Datetime"};

bool is_type_word(const std::string& s) {
    for (const char* w : kTypeWords)
        if (s == w) return true;
    return false;
}

py::object as_table(const Module& mod, py::handle obj) {
    if (py::isinstance(obj, mod("pd").attr("DataFrame"))) return py::reinterpret_borrow<py::object>(obj);
    return mod("pd").attr("DataFrame")(obj);
}

// The kind of data a type word stands for. "Integer" and "Decimal" (whole or fractional
// numbers) and "Categorical" and "Text" (few or many distinct texts) are told apart by the
// values a frame happens to hold, so a handful of rows of the same column can give the
// other word of the pair: within a pair the words agree.
std::string type_kind(py::handle word) {
    if (!py::isinstance<py::str>(word)) return pyhost::repr(word);
    std::string w = str(word);
    if (w == "Decimal") return "Integer";
    if (w == "Text") return "Categorical";
    return w;
}

// Truthy exactly when both tables list the same column names, in the same order, with
// agreeing type words.
bool schemas_agree(const Module& mod, py::handle expected, py::handle actual) {
    py::object a = as_table(mod, expected);
    py::object b = as_table(mod, actual);
    if (py::len(a) != py::len(b)) return false;
    if (py::len(a) == 0) return true;
    py::object cols_a = a.attr("columns"), cols_b = b.attr("columns");
    for (const char* key : {"colName", "dataType"})
        if (!cols_a.contains(key) || !cols_b.contains(key)) return false;
    py::list names_a = a["colName"].attr("tolist")();
    py::list names_b = b["colName"].attr("tolist")();
    if (!names_a.equal(names_b)) return false;
    py::list words_a = a["dataType"].attr("tolist")();
    py::list words_b = b["dataType"].attr("tolist")();
    for (size_t i = 0; i < words_a.size(); ++i)
        if (type_kind(words_a[i]) != type_kind(words_b[i])) return false;
    return true;
}

// Column names as the rest of the system knows them: the labels themselves. Training keeps
// the labels of the frames it reads, so any rewriting here would lose the trained names.
py::object normalize_labels(py::handle labels) {
    py::list out;
    for (py::handle label : labels) out.append(label);
    return out;
}

// How many values of `column` were present (for texts: not blank) and are missing in
// `shaped`, its cast to a type word: values that could not be read as that type.
std::size_t lost_values(const Module& mod, py::handle column, py::handle shaped) {
    if (shaped.is(column)) return 0;
    py::object present = column.attr("notna")();
    if (py::cast<bool>(mod("pd").attr("api").attr("types").attr("is_object_dtype")(column.attr("dtype"))))
        present = present.attr("__and__")(column.attr("astype")("str").attr("str").attr("strip")().attr("ne")(""));
    py::object lost = mod("np").attr("logical_and")(present.attr("to_numpy")(),
                                                    shaped.attr("isna")().attr("to_numpy")());
    return py::cast<std::size_t>(lost.attr("sum")());
}

// Values a cast turns into missing values are data the host loses without noticing (a
// number written "82,052,000" in a numeric column): each such column is named once.
void warn_of_lost_values(const Module& mod, py::handle logger, py::handle name, const std::string& word,
                         std::size_t lost) {
    if (lost == 0) return;
    py::object log = logger.is_none() ? mod("logging").attr("getLogger")(mod.name())
                                      : py::reinterpret_borrow<py::object>(logger);
    const bool one = lost == 1;
    log.attr("warning")("The column " + pyhost::quote_repr(name) + " has " + std::to_string(lost) +
                        (one ? " value" : " values") + " that cannot be read as " + word +
                        (one ? "; it is" : "; they are") + " missing after the type cast.");
}

// The frame's columns formatted to the schema's rows (colName, dataType and optional
// memType), in the schema's order; the schema comes back with `originalColName`. Values lost
// by a cast are reported through `logger` (the module's own logger when None).
py::object format_by_schema(const Module& mod, py::handle data, py::handle schema, py::handle logger) {
    py::object pd = mod("pd");
    py::object frame = py::reinterpret_borrow<py::object>(data);
    py::object table = as_table(mod, schema).attr("reset_index")(py::arg("drop") = true);
    py::object columns = table.attr("columns");
    const bool has_mem = columns.contains("memType");
    py::list names = table["colName"].attr("tolist")();
    py::list words = table["dataType"].attr("tolist")();
    py::list mem = has_mem ? py::list(table["memType"].attr("tolist")()) : py::list();
    py::dict by_position;
    require_columns("DataFrameSchema", frame, names, "colName");
    for (size_t i = 0; i < names.size(); ++i) {
        py::object column = frame[names[i]];
        if (py::isinstance(column, pd.attr("DataFrame")))
            raise(PyExc_ValueError, "Column " + quote_repr(names[i]) + " is not unique in the data.");
        std::string word = str(words[i]);
        py::object shaped = format_column(mod, column, word);
        if (word == "Integer" || word == "Decimal" || word == "Boolean" || word == "Datetime")
            warn_of_lost_values(mod, logger, names[i], word, lost_values(mod, column, shaped));
        if (has_mem && py::isinstance<py::str>(mem[i])) {
            std::string mem_type = str(mem[i]);
            if (!mem_type.empty() && !is_type_word(mem_type) && str(shaped.attr("dtype")) != mem_type)
                shaped = guard([&]() -> py::object { return shaped.attr("astype")(mem_type); },
                               [&](const Failure& f) -> py::object {
                                   if (!f.is(PyExc_TypeError)) f.reraise();
                                   raise(PyExc_TypeError, "DataFrameSchema: the column " + quote_repr(names[i]) +
                                                              " cannot be held as its memType " +
                                                              quote_repr(mem[i]) + ": " +
                                                              (f.text().rfind("data type", 0) == 0
                                                                   ? std::string("it names no data type")
                                                                   : f.brief()));
                               });
        }
        by_position[py::int_(i)] = shaped.attr("array");
    }
    py::object out;
    if (names.empty()) {
        out = frame.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::list())];
        out = out.attr("copy")();
    } else {
        out = pd.attr("DataFrame")(by_position, py::arg("index") = frame.attr("index"));
        out.attr("columns") = pd.attr("Index")(names, py::arg("dtype") = "object");
    }
    py::object out_schema = table.attr("copy")();
    out_schema["originalColName"] = table["colName"];
    return py::make_tuple(out, out_schema);
}

void define_data_frame_schema(const Module& mod) {
    py::object base = import("sklearn.base");
    ClassBuilder cls(mod, "DataFrameSchema", {base.attr("BaseEstimator"), base.attr("TransformerMixin")},
                     "Builds, applies and compares column schemas.\n\n"
                     "As a pipeline step it records the schema of the frame it is fitted on "
                     "(`input_schema`) and formats frames to it.");
    cls.def("__init__", {arg("self"), arg("logger", py::none())}, [](Call& c) -> py::object {
        py::object self = c.self();
        self.attr("logger") = c["logger"];
        self.attr("column_map") = py::dict();
        self.attr("input_schema") = py::list();
        self.attr("output_schema") = py::list();
        return py::none();
    });
    cls.def("get_formatted_data_and_schema", {arg("self"), arg("df")}, [mod](Call& c) -> py::object {
        py::object df = c["df"];
        py::object formatted;
        py::object table = build_table(mod, df, true, &formatted);
        py::dict column_map;
        py::list normalized = normalize_labels(df.attr("columns"));
        py::ssize_t i = 0;
        for (py::handle label : df.attr("columns")) column_map[label] = normalized[i++];
        c.self().attr("column_map") = column_map;
        return py::make_tuple(table, formatted);
    }, "The pair (schema table with mean and median, frame formatted to it). Sets "
       "`column_map`: each column label to its normalized name (normalize_column_names).");
    cls.def("format_data_by_schema", {arg("self"), arg("df"), arg("schema")}, [mod](Call& c) -> py::object {
        return format_by_schema(mod, c["df"], c["schema"], py::getattr(c.self(), "logger", py::none()));
    }, "The pair (frame of the schema's columns formatted to their dataType and, where it "
       "names a dtype, memType; the schema with originalColName).");
    cls.def_static("get_output_schema", {arg("df")}, [mod](Call& c) -> py::object {
        return build_table(mod, c["df"], false, nullptr);
    }, "The schema table (colName, dataType) of the frame's columns in column order.");
    cls.def_static("is_schema_valid", {arg("expected"), arg("actual")}, [mod](Call& c) -> py::object {
        return py::bool_(schemas_agree(mod, c["expected"], c["actual"]));
    }, "True exactly when both schemas list the same column names in the same order with "
       "agreeing type words (Integer and Decimal agree, and so do Categorical and Text).");
    cls.def_static("normalize_column_names", {arg("labels")}, [](Call& c) -> py::object {
        return normalize_labels(c["labels"]);
    }, "The labels as a list, each unchanged: the names under which frames are trained.");
    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none())}, [](Call& c) -> py::object {
        py::object self = c.self();
        require_unique_columns("DataFrameSchema", c["X"]);
        py::tuple result = self.attr("get_formatted_data_and_schema")(c["X"]);
        self.attr("input_schema") = result[0];
        return self;
    });
    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())}, [mod](Call& c) -> py::object {
        py::object self = c.self();
        if (py::len(self.attr("input_schema")) == 0)
            raise_not_fitted("This DataFrameSchema instance is not fitted yet.\n Call 'fit' with "
                             "appropriate arguments before using this estimator.");
        py::object schema = self.attr("input_schema");
        require_unique_columns("DataFrameSchema", c["X"]);
        py::list keep;
        keep.append("colName");
        keep.append("dataType");
        py::tuple result = format_by_schema(mod, c["X"], schema[keep], py::getattr(self, "logger", py::none()));
        self.attr("output_schema") = build_table(mod, result[0], false, nullptr);
        return result[0];
    });
    cls.def("fit_transform", {arg("self"), arg("X"), arg("y", py::none()), varkw("fit_params")},
            [](Call& c) -> py::object {
                return c.self().attr("fit")(c["X"], c["y"]).attr("transform")(c["X"], c["y"]);
            });
    cls.build();
}

}  // namespace

PYBIND11_MODULE(build_schema, m) {
    init(m);
    Module mod(m);
    mod.import("np", "numpy");
    mod.import("pd", "pandas");
    mod.import("logging", "logging");
    define_data_frame_schema(mod);
}
