// The typical persona of a stored data set: the most frequent value of each chosen column,
// with integer and decimal columns grouped into four ranges of equal width.
#include "pyhost/pyhost.hpp"
#include "pyhost/quoting.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

// The chosen column labels, in the frame's column order, each once.
py::list chosen_columns(const py::list& columns, py::handle include_features, py::handle exclude_features) {
    py::object set = py::module_::import("builtins").attr("set");
    // Only the text "all" takes every column (an array of names is never compared as a whole).
    bool include_all = py::isinstance<py::str>(include_features) && py::str("all").equal(include_features);
    if (include_all && py::len(exclude_features) == 0) return columns;

    py::object excluded = include_all ? set(exclude_features) : py::object();
    py::object included = include_all ? py::object() : set(include_features);
    py::list chosen;
    py::object seen = set();
    for (py::handle name : columns) {
        if (seen.attr("__contains__")(name).cast<bool>()) continue;
        seen.attr("add")(name);
        bool keep = include_all ? !excluded.attr("__contains__")(name).cast<bool>()
                                : included.attr("__contains__")(name).cast<bool>();
        if (keep) chosen.append(name);
    }
    return chosen;
}

// Decimals of the range bounds by the column's kind: signed integers 0, floating point 2;
// other kinds are not grouped.
int decimals_for(py::handle column) {
    std::string kind = py::cast<std::string>(column.attr("dtype").attr("kind"));
    if (kind == "i") return 0;
    if (kind == "f") return 2;
    return -1;
}

py::object generate_typical_persona(const Module& mod, Call& c) {
    py::object path = c["eda_file_path"];
    py::object df = mod("read_object")(path);
    // A read that fails answers with a message text or None instead of raising.
    if (df.is_none())
        raise(PyExc_ValueError, "The data set could not be read: " + pyhost::quote_repr(path, pyhost::kQuoteLimit));
    if (py::isinstance<py::str>(df)) raise(PyExc_ValueError, df);

    py::list columns = df.attr("columns").attr("tolist")();
    py::list chosen = chosen_columns(columns, c["include_features"], c["exclude_features"]);

    py::object pd = mod("pd");
    py::dict persona;
    for (py::handle name : chosen) {
        const int decimals = decimals_for(df[name]);
        if (decimals >= 0) {
            df[name] = pd.attr("cut")(df[name], **kwargs({{"bins", py::int_(4)},
                                                          {"right", py::bool_(false)},
                                                          {"precision", py::int_(decimals)},
                                                          {"include_lowest", py::bool_(true)},
                                                          {"duplicates", py::str("drop")}}));
            df[name] = df[name].attr("astype")(py::module_::import("builtins").attr("str"));
            // "[0.0, 1.0)" reads "0.0 to 1.0"
            const std::pair<const char*, const char*> replacements[] = {
                {"(", ""}, {"]", ""}, {",", " to"}, {")", ""}, {"[", ""}};
            for (const auto& [find, by] : replacements)
                df[name] = df[name].attr("str").attr("replace")(
                    find, by, **kwargs({{"regex", py::bool_(false)}}));
        }
        py::list modes = df[name].attr("mode")().attr("tolist")();
        persona[name] = py::str(modes[py::int_(0)]);
    }
    return persona;
}

}  // namespace

PYBIND11_MODULE(stats, m) {
    init(m);
    Module mod(m);
    mod.import("pd", "pandas");
    mod.import_from("read_object", "modules.readwritedata.artifact_io", "read_object");
    mod.def("generate_typical_persona",
            {arg("eda_file_path"), arg("include_features", py::str("all")), arg("exclude_features", py::list())},
            [mod](Call& c) { return generate_typical_persona(mod, c); },
            "The most frequent value of each chosen column of the stored data set, as text; "
            "integer and decimal columns are grouped into four ranges of equal width.");
}
