// The data-merge step: joins a stored frame onto the rows that reach it.
#include "pyhost/estimators.hpp"
#include "pyhost/column_checks.hpp"
#include "pyhost/quoting.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

// __init__ stores the settings and empties both schemas; fit records X's schema only; transform
// validates the settings, joins, and records the output schema.
void define_merge_transformation(const Module& mod) {
    ClassBuilder cls(mod, "MergeTransformation", transformer_bases(),
                     "Joins `merge_data` onto the frame by the key column(s) `on` (`how`: left, "
                     "inner, outer or right); the frame's row labels are kept.");
    cls.def("__init__", {arg("self"), arg("logger", py::none()), arg("merge_data", py::none()),
                         arg("on", py::none()), arg("how", py::str("left"))},
            [](Call& c) -> py::object {
                store_params({"logger", "merge_data", "on", "how"})(c);
                c.self().attr("input_schema") = py::list();
                c.self().attr("output_schema") = py::list();
                return py::none();
            });
    // merge_data is not read here; fit checks the columns of X and records its schema.
    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none())}, [mod](Call& c) -> py::object {
        require_unique_columns("MergeTransformation", c["X"]);
        c.self().attr("input_schema") = mod("DataFrameSchema").attr("get_output_schema")(c["X"]);
        return c.self();
    });
    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())}, [mod](Call& c) -> py::object {
        py::object self = c.self();
        py::object X = c["X"];
        py::object right = self.attr("merge_data");
        // Every column is read: the keys, and the whole joined frame for its schema.
        require_unique_columns("MergeTransformation", X);
        py::object out = X;
        // With no merge_data, X is returned as it is, though its output schema is still recorded.
        if (!right.is_none()) {
            py::object on = self.attr("on");
            if (on.is_none()) raise(PyExc_ValueError, "MergeTransformation needs the key column(s) `on`.");
            // named_columns turns `on` into a list of keys, each of which must be in both frames.
            py::list keys = named_columns(on);
            require_columns("MergeTransformation", X, keys, "on");
            for (py::handle key : keys)
                if (!truthy(right.attr("columns").attr("__contains__")(key)))
                    raise(PyExc_KeyError, "MergeTransformation: the key column " + quote_repr(key) +
                                              " named in 'on' is not in 'merge_data'");
            py::object how = self.attr("how");
            // "cross" is accepted here as well as the four joins named in the class text.
            static const char* const kJoins[] = {"left", "right", "outer", "inner", "cross"};
            bool known = false;
            for (const char* word : kJoins) known = known || py::str(word).equal(how);
            if (!known)
                raise(PyExc_ValueError, "MergeTransformation: the setting 'how' " + quote_repr(how) +
                                            " names no join; expected 'left', 'right', 'outer', 'inner' or 'cross'");
            py::dict kw;
            kw["on"] = on;
            kw["how"] = how;
            kw["rsuffix"] = "_right";
            // merge_data is indexed by the keys and joined against X's key columns, which keeps
            // X's row labels. Right-hand columns that clash with X get the "_right" suffix, and
            // the keys themselves no longer clash because they moved into the index.
            out = X.attr("join")(right.attr("set_index")(on), **kw);
        }
        // The schema is read from a copy of the result, not from the frame that is returned.
        self.attr("output_schema") = mod("DataFrameSchema").attr("get_output_schema")(out.attr("copy")());
        return out;
    });
    cls.build();
}

}  // namespace

PYBIND11_MODULE(merge_transformation, m) {
    init(m);
    Module mod(m);
    // The names given here are the ones the methods look up through mod(...).
    mod.import("pd", "pandas");
    mod.import_from("DataFrameSchema", "ov_core.tabular_data.transformers.build_schema", "DataFrameSchema");
    define_merge_transformation(mod);
}
