// Generated features: for every pair of source columns their sum, absolute difference or
// product; for every source column its power; or the parts of text cells cut at a
// delimiter. The new columns are computed first and added to the caller's frame together.
#include "pyhost/estimators.hpp"
#include "pyhost/quoting.hpp"
#include "pyhost/frames.hpp"
#include "pyhost/text_arrays.hpp"
#include "pyhost/column_checks.hpp"

#include "kernels/feature_combos.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pyhost;
namespace kernels = ov::kernels;

namespace {

const char* const kClass = "AutoGenerateTransformer";

std::optional<kernels::PairOp> pair_op(const std::string& kind) {
    if (kind == "addition") return kernels::PairOp::add;
    if (kind == "subtraction") return kernels::PairOp::abs_diff;
    if (kind == "multiply") return kernels::PairOp::multiply;
    return std::nullopt;
}

std::string kind_of(py::handle self) {
    py::object kind = self.attr("task_type");
    return py::isinstance<py::str>(kind) ? kind.cast<std::string>() : std::string();
}

// ---------------------------------------------------------------------------------------
// Names

py::object joined(py::handle first, const std::string& middle, py::handle last) {
    // Python's `+`: a name that is not a text fails with its TypeError.
    return py::reinterpret_borrow<py::object>(first) + py::str(middle) + py::reinterpret_borrow<py::object>(last);
}

// The number of parts of a split, a whole number of at least 1.
py::ssize_t split_count(py::handle value) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) {
        PyErr_Clear();
        raise(PyExc_TypeError, "AutoGenerateTransformer: the setting 'featureSplitCount' must be a whole "
                               "number for 'split', not " + pyhost::quote_repr(value));
    }
    py::object count = py::reinterpret_steal<py::object>(index);
    if (count < py::int_(1))
        raise(PyExc_ValueError, "AutoGenerateTransformer: the setting 'featureSplitCount' must be at least 1, "
                                "not " + pyhost::quote_repr(count));
    return count.cast<py::ssize_t>();
}

void check_delimiter(py::handle delimiter) {
    if (!py::isinstance<py::str>(delimiter) || py::len(delimiter) != 1)
        raise(PyExc_ValueError, "AutoGenerateTransformer: the setting 'delimiter' must be one character for "
                                "'split', not " + pyhost::quote_repr(delimiter));
}

py::object fit(Call& c) {
    py::object self = c.self();
    const std::string kind = kind_of(self);
    py::list features(self.attr("input_features"));
    py::dict names;
    if (pair_op(kind)) {
        for (size_t i = 0; i < features.size(); ++i)
            for (size_t j = i + 1; j < features.size(); ++j)
                names[py::make_tuple(features[i], features[j])] =
                    joined(features[i], "_" + kind + "_", features[j]);
    } else if (kind == "power") {
        // Python's text of the number: 2 -> "2", 2.0 -> "2.0", 0.00001 -> "1e-05". Without an
        // exponent the name ends in "None"; transform then fails, having nothing to raise to.
        py::str text(self.attr("power"));
        for (py::handle name : features)
            if (!names.contains(name)) names[name] = joined(name, "_power", text);
    } else if (kind == "split") {
        const py::ssize_t count = split_count(self.attr("feature_split_count"));
        check_delimiter(self.attr("delimiter"));
        for (py::handle name : features) {
            if (names.contains(name)) continue;
            py::list parts;
            for (py::ssize_t j = 0; j < count; ++j) parts.append(joined(name, "_split", py::str(std::to_string(j))));
            names[name] = parts;
        }
    } else {
        raise(PyExc_ValueError, "AutoGenerateTransformer: unknown setting 'taskType' " +
                                    pyhost::quote_repr(self.attr("task_type")) +
                                    "; expected 'addition', 'subtraction', 'multiply', 'power' or 'split'");
    }
    self.attr("feature_dict") = names;
    return self;
}

// ---------------------------------------------------------------------------------------
// New values

// The generated columns of one transform, in map order; a name met again keeps its first
// position and takes the later values, as successive writes to one column would.
struct NewColumns {
    py::list names;
    py::dict values;
    void add(py::handle name, py::handle column) {
        if (!values.contains(name)) names.append(name);
        values[name] = column;
    }
};

// A source column converted to numbers, with the views the kernels read.
struct NumberSource {
    py::object series;
    bool whole = false;
    Int64Column ints;
    DoubleColumn reals;
    bool has_reals = false;
};

bool is_whole_dtype(const Module& mod, py::handle dtype) {
    if (!py::isinstance(dtype, mod("np").attr("dtype"))) return false;  // extension types: reals
    const char kind = dtype.attr("kind").cast<std::string>()[0];
    const auto size = dtype.attr("itemsize").cast<int>();
    return kind == 'i' || kind == 'b' || (kind == 'u' && size < 8);
}

py::object numeric_column(const Module& mod, py::handle X, py::handle name) {
    return mod("pd").attr("to_numeric")(X.attr("__getitem__")(name));
}

template <class T>
py::array_t<T> column_array(const std::vector<T>& block, std::size_t index, std::size_t rows) {
    py::array_t<T> out(static_cast<py::ssize_t>(rows));
    std::copy_n(block.data() + index * rows, rows, out.mutable_data());
    return out;
}

void pair_values(const Module& mod, py::handle X, py::dict feature_dict, kernels::PairOp op, NewColumns& out) {
    const auto rows = static_cast<std::size_t>(py::len(X.attr("index")));
    // Each source column once, in order of first use.
    py::dict slot_of;
    std::vector<NumberSource> sources;
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (auto item : feature_dict) {
        py::tuple key = py::reinterpret_borrow<py::tuple>(item.first);
        std::size_t at[2];
        for (int k = 0; k < 2; ++k) {
            py::object name = key[k];
            if (!slot_of.contains(name)) {
                NumberSource src;
                src.series = numeric_column(mod, X, name);
                src.whole = is_whole_dtype(mod, src.series.attr("dtype"));
                if (src.whole) src.ints = int64s(src.series);
                slot_of[name] = py::int_(sources.size());
                sources.push_back(std::move(src));
            }
            at[k] = slot_of[name].cast<std::size_t>();
        }
        pairs.emplace_back(at[0], at[1]);
    }
    // Pairs of two whole-number columns stay whole numbers; every other pair is real.
    std::vector<std::pair<std::size_t, std::size_t>> whole_pairs, real_pairs;
    std::vector<bool> pair_whole;
    for (const auto& [a, b] : pairs) {
        const bool whole = sources[a].whole && sources[b].whole;
        pair_whole.push_back(whole);
        if (whole) {
            whole_pairs.emplace_back(a, b);
        } else {
            for (std::size_t s : {a, b}) {
                if (sources[s].has_reals) continue;
                sources[s].reals = doubles(sources[s].series);
                sources[s].has_reals = true;
            }
            real_pairs.emplace_back(a, b);
        }
    }
    std::vector<std::span<const std::int64_t>> int_views(sources.size());
    std::vector<std::span<const double>> real_views(sources.size());
    for (std::size_t s = 0; s < sources.size(); ++s) {
        // Columns a kind of pair does not read get a view of the right length that stays unread.
        if (sources[s].whole) int_views[s] = sources[s].ints.span();
        if (sources[s].has_reals) real_views[s] = sources[s].reals.span();
    }
    std::vector<std::int64_t> whole_block;
    std::vector<double> real_block;
    {
        py::gil_scoped_release release;
        std::vector<std::int64_t> no_ints(rows);
        std::vector<double> no_reals(rows);
        for (std::size_t s = 0; s < sources.size(); ++s) {
            if (int_views[s].size() != rows) int_views[s] = no_ints;
            if (real_views[s].size() != rows) real_views[s] = no_reals;
        }
        whole_block = kernels::combine_pairs(op, int_views, whole_pairs, rows);
        real_block = kernels::combine_pairs(op, real_views, real_pairs, rows);
    }
    std::size_t next_whole = 0, next_real = 0, p = 0;
    for (auto item : feature_dict) {
        if (pair_whole[p++])
            out.add(item.second, column_array(whole_block, next_whole++, rows));
        else
            out.add(item.second, column_array(real_block, next_real++, rows));
    }
}

void power_values(const Module& mod, py::handle self, py::handle X, py::dict feature_dict, NewColumns& out) {
    py::object exponent = self.attr("power");
    for (auto item : feature_dict) {
        py::object values = mod("np").attr("power")(numeric_column(mod, X, item.first), exponent);
        out.add(item.second, values.attr("array"));
    }
}

// The cells of a split source as objects; every one must be a text.
py::object text_cells(const Module& mod, py::handle X, py::handle column, py::handle name) {
    require_text_columns(kClass, X, py::make_tuple(name), "featureNames", "split");
    py::object cells = column.attr("astype")("object");  // category and string columns too
    py::dict kw;
    kw["skipna"] = false;
    std::string inferred = py::str(mod("pd").attr("api").attr("types").attr("infer_dtype")(cells, **kw));
    if (inferred != "string" && inferred != "empty")
        raise(PyExc_TypeError, "AutoGenerateTransformer: the column " + pyhost::quote_repr(name) +
                                   " holds cells that are not texts (missing values included) and cannot be split");
    return cells;
}

py::list split_values(const Module& mod, py::handle self, py::handle X, py::dict feature_dict, NewColumns& out) {
    const std::string delimiter = self.attr("delimiter").cast<std::string>();
    py::dict object_dtype;
    object_dtype["dtype"] = "object";
    py::list removed;
    for (auto item : feature_dict) {
        py::object column = X.attr("__getitem__")(item.first);
        TextArray texts = text_array(text_cells(mod, X, column, item.first));
        py::list names(py::reinterpret_borrow<py::object>(item.second));
        // Parts of texts held as the string type are of that type too, as the library cuts them.
        py::object dtype = column.attr("dtype");
        const bool string_typed = py::isinstance(dtype, mod("pd").attr("StringDtype"));
        kernels::TextSplit split;
        {
            py::gil_scoped_release release;
            split = kernels::split_texts(texts.column, delimiter, names.size());
        }
        // Without the delimiter every cell is its own single part: the source stays as it is.
        if (!split.delimiter_found) continue;
        const std::size_t rows = texts.column.size();
        for (std::size_t j = 0; j < split.parts; ++j) {
            py::list cells;
            for (std::size_t i = 0; i < rows; ++i) {
                std::string_view part = split.cells[j * rows + i];
                cells.append(py::str(part.data(), part.size()));
            }
            if (string_typed)
                out.add(names[j], mod("pd").attr("array")(cells, py::arg("dtype") = dtype));
            else
                out.add(names[j], mod("np").attr("array")(cells, **object_dtype));
        }
        removed.append(item.first);
    }
    return removed;
}

// Writes the new columns into X: a name X has is overwritten where it stands, the others
// are added at the right end all at once (one block, not one insertion per column).
void write_columns(const Module& mod, py::object X, const NewColumns& cols) {
    py::object columns = X.attr("columns");
    py::dict fresh;
    for (py::handle name : cols.names) {
        if (columns.contains(name))
            X.attr("__setitem__")(name, cols.values[name]);
        else
            fresh[name] = cols.values[name];
    }
    if (py::len(fresh) == 0) return;
    py::object pd = mod("pd");
    py::object block = pd.attr("DataFrame")(fresh, py::arg("index") = X.attr("index"));
    py::list parts;
    parts.append(X);
    parts.append(block);
    py::object combined = pd.attr("concat")(parts, py::arg("axis") = 1, py::arg("copy") = false);
    // The name of the column axis stays, as it does when columns are added one by one.
    py::object combined_columns = combined.attr("columns");
    if (combined_columns.attr("nlevels").equal(columns.attr("nlevels")))
        combined_columns.attr("names") = columns.attr("names");
    // pandas' own in-place replacement of a frame's contents (what drop(inplace=True) uses).
    X.attr("_update_inplace")(combined);
}

// The output's columns are the recorded ones in another order (a one-hot step before this
// one meets the categories of refitted rows in another order): X takes the recorded order,
// in place, so the same set of inputs always gives one column order, the one the recorded
// schema names. False, with X untouched, when the names differ from the recorded ones.
bool in_recorded_order(py::object X, py::handle recorded) {
    py::list wanted = recorded["colName"].attr("tolist")();
    py::list present = X.attr("columns").attr("tolist")();
    if (wanted.size() != present.size()) return false;
    py::object as_set = builtin("set");
    py::object wanted_set = as_set(wanted);
    if (py::len(wanted_set) != wanted.size() || !wanted_set.equal(as_set(present))) return false;
    X.attr("_update_inplace")(X.attr("__getitem__")(wanted));
    return true;
}

// The source columns of `feature_dict`, each once: both names of a pair, or the one name.
py::list source_columns(py::handle feature_dict) {
    py::list names;
    auto add = [&](py::handle name) {
        if (!names.contains(name)) names.append(name);
    };
    for (py::handle key : feature_dict) {
        if (py::isinstance<py::tuple>(key))
            for (py::handle name : key) add(name);
        else
            add(key);
    }
    return names;
}

py::object transform(const Module& mod, Call& c) {
    py::object self = c.self();
    py::object X = c["X"];
    py::dict feature_dict = self.attr("feature_dict");
    const std::string kind = kind_of(self);
    // Every column is read: the sources, and the whole output for its schema.
    require_unique_columns(kClass, X);
    // A source the data lack is named before any value is computed or written.
    require_columns(kClass, X, source_columns(feature_dict), "featureNames");
    NewColumns cols;
    py::list removed;
    if (auto op = pair_op(kind))
        pair_values(mod, X, feature_dict, *op, cols);
    else if (kind == "power")
        power_values(mod, self, X, feature_dict, cols);
    else if (kind == "split")
        removed = split_values(mod, self, X, feature_dict, cols);
    else
        raise(PyExc_ValueError, "AutoGenerateTransformer: unknown setting 'taskType' " +
                                    pyhost::quote_repr(self.attr("task_type")));
    write_columns(mod, X, cols);
    if (py::len(removed) > 0) {
        py::dict kw;
        kw["axis"] = 1;
        kw["inplace"] = true;
        X.attr("drop")(removed, **kw);
    }
    py::object schema = mod("DataFrameSchema");
    py::object recorded = self.attr("output_schema");
    if (py::len(recorded) == 0) {
        self.attr("output_schema") = schema.attr("get_output_schema")(X.attr("copy")());
    } else {
        auto valid = [&]() {
            py::object current = schema.attr("get_output_schema")(X.attr("copy")());
            return py::bool_(schema.attr("is_schema_valid")(recorded.attr("copy")(), current)).cast<bool>();
        };
        // Types are checked again once the columns stand in the recorded order.
        if (!valid() && !(in_recorded_order(X, recorded) && valid()))
            raise(mod("InvalidSchema"), py::str("Output schema is invalid for the transformer."));
    }
    return X;
}

// The settings read from the record: kind, source columns, exponent, delimiter, count.
void derive(py::handle self) {
    py::object config = self.attr("feature_obj");
    py::object task_type = config[py::str("taskType")];
    py::object features = config[py::str("featureNames")];
    py::object get = config.attr("get");
    self.attr("task_type") = task_type;
    self.attr("input_features") = features;
    self.attr("power") = get("exponent");
    self.attr("delimiter") = get("delimiter");
    self.attr("feature_split_count") = get("featureSplitCount");
}

// After a new record the output of the old settings is no longer the one to check against.
void renew(py::handle self) {
    derive(self);
    self.attr("output_schema") = py::list();
}

void define_auto_generate(const Module& mod) {
    ClassBuilder cls(mod, kClass, transformer_bases(),
                     "Adds generated columns to a frame.\n\n"
                     "`feature_obj` holds `taskType` ('addition', 'subtraction', 'multiply', 'power' or\n"
                     "'split'), `featureNames` (the source columns) and, as the kind needs them,\n"
                     "`exponent`, `delimiter` (one character) and `featureSplitCount` (at least 1).\n"
                     "Pair kinds add <a>_<kind>_<b> for every pair of sources; 'power' adds\n"
                     "<a>_power<exponent>; 'split' adds <a>_split0, <a>_split1 ... for the parts every\n"
                     "cell has and removes a source in which the delimiter occurs.");
    cls.def("__init__", {arg("self"), arg("logger"), arg("feature_obj")}, [](Call& c) -> py::object {
        py::object self = c.self();
        self.attr("logger") = c["logger"];
        self.attr("feature_obj") = c["feature_obj"];
        self.attr("input_schema") = py::list();
        self.attr("output_schema") = py::list();
        derive(self);
        return py::none();
    });
    def_set_params(cls, {"feature_obj"}, renew);
    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none())}, fit,
            "Builds `feature_dict`, the names of the generated columns, from the settings alone.");
    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())},
            [mod](Call& c) -> py::object { return transform(mod, c); },
            "Adds the generated columns to X itself, records the output schema on the first call\n"
            "and checks it on later ones (InvalidSchema), and returns X.");
    cls.def("fit_transform", {arg("self"), arg("X"), arg("y", py::none()), varkw("fit_params")},
            fit_then_transform);
    cls.build();
}

}  // namespace

PYBIND11_MODULE(combo_maker, m) {
    init(m);
    Module mod(m);
    mod.import("np", "numpy");
    mod.import("pd", "pandas");
    mod.import_from("DataFrameSchema", "ov_core.tabular_data.transformers.build_schema", "DataFrameSchema");
    mod.import_from("InvalidSchema", "orvalis.mishaps", "InvalidSchema");
    define_auto_generate(mod);
}
