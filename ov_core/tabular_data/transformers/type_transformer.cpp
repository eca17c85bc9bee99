// The type-casting step: casts the columns of a frame to the type words of a schema.
#include "pyhost/estimators.hpp"
#include "pyhost/column_checks.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

void define_type_transformer(const Module& mod) {
    ClassBuilder cls(mod, "TypeTransformer", transformer_bases(),
                     "Casts the columns named in `input_schema` (colName, dataType) to their "
                     "types; without a schema, fit records the schema of its frame.");
    cls.def("__init__", {arg("self"), arg("logger", py::none()), arg("input_schema", py::none())},
            [](Call& c) -> py::object {
                store_params({"logger", "input_schema"})(c);
                c.self().attr("output_schema") = py::list();
                return py::none();
            });
    // A schema given at construction wins. Otherwise the schema built from X is stored, and the
    // formatted frame built with it is dropped.
    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none())}, [mod](Call& c) -> py::object {
        py::object self = c.self();
        py::object schema = self.attr("input_schema");
        if (schema.is_none() || py::len(schema) == 0) {
            require_unique_columns("TypeTransformer", c["X"]);
            py::tuple built = mod("DataFrameSchema")(self.attr("logger"))
                                  .attr("get_formatted_data_and_schema")(c["X"]);
            self.attr("input_schema") = built[0];
        }
        return self;
    });
    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())}, [mod](Call& c) -> py::object {
        py::object self = c.self();
        py::object schema = self.attr("input_schema");
        // A missing or empty schema means not fitted.
        if (schema.is_none() || py::len(schema) == 0) raise_not_fitted(not_fitted_text("TypeTransformer"));
        py::object pd = mod("pd");
        // A schema held as records or a dict is turned into a DataFrame before its columns are
        // indexed.
        if (!py::isinstance(schema, pd.attr("DataFrame"))) schema = pd.attr("DataFrame")(schema);
        py::object X = c["X"];
        // Every column is read: the cast ones, and the whole frame for its schema.
        require_unique_columns("TypeTransformer", X);
        // Schema rows for columns absent from X are skipped without error.
        py::object rows = schema[schema["colName"].attr("isin")(X.attr("columns"))];
        py::list keep;
        keep.append("colName");
        keep.append("dataType");
        // Only colName and dataType are passed; the first element of the result is the formatted
        // frame.
        py::tuple result = mod("DataFrameSchema")(self.attr("logger"))
                               .attr("format_data_by_schema")(X, rows[keep]);
        py::object formatted = result[0];
        // The caller's X is changed in place, column by column; columns the schema does not name
        // keep their values.
        for (py::handle name : formatted.attr("columns")) X[name] = formatted[name];
        self.attr("output_schema") = mod("DataFrameSchema").attr("get_output_schema")(X.attr("copy")());
        return X;
    }, "Casts, in the frame itself, its columns that the schema names; others stay.");
    cls.build();
}

}  // namespace

PYBIND11_MODULE(type_transformer, m) {
    init(m);
    Module mod(m);
    mod.import("pd", "pandas");
    mod.import_from("DataFrameSchema", "ov_core.tabular_data.transformers.build_schema", "DataFrameSchema");
    define_type_transformer(mod);
}
