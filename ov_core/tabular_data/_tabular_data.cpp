// Per-feature statistics for the drift views. The package `ov_core.tabular_data` exports
// `calculate_statistics`, which pickles under that path.
#include "kernels/column_stats.hpp"
#include "pyhost/frames.hpp"
#include "pyhost/pyhost.hpp"

#include <array>

namespace py = pybind11;
using namespace pyhost;

namespace {

// The type word of the feature: its schema row's dataType, else the schema builder's.
std::string type_word(const Module& mod, py::handle schema, py::handle column) {
    py::object pd = mod("pd");
    py::object table = py::reinterpret_borrow<py::object>(schema);
    // A schema given as records or a dict is turned into a frame first.
    if (!table.is_none() && !py::isinstance(table, pd.attr("DataFrame"))) table = pd.attr("DataFrame")(table);
    // Only the first row's dataType is used, and only when it is a string. An empty schema, a
    // missing column or a non-string value falls back to inferring the type from the data.
    if (!table.is_none() && py::len(table) > 0 && table.attr("columns").contains("dataType")) {
        py::object word = table["dataType"].attr("iloc")[py::int_(0)];
        if (py::isinstance<py::str>(word)) return str(word);
    }
    py::object frame = column.attr("to_frame")();
    // The word is inferred from the column alone, presented as a one-column frame.
    return str(mod("DataFrameSchema").attr("get_output_schema")(frame)["dataType"].attr("iloc")[py::int_(0)]);
}

py::object number_or_none(double v) {
    // NaN results are reported as None rather than as a float NaN.
    if (std::isnan(v)) return py::none();
    return py::float_(v);
}

py::object calculate(const Module& mod, py::handle request) {
    py::object pd = mod("pd");
    py::object data = request["dataframe"];
    // A frame contributes its first column by position; anything else is wrapped as a Series.
    py::object column = py::isinstance(data, pd.attr("DataFrame"))
                            ? py::object(data.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)])
                            : pd.attr("Series")(data);
    // get makes the schema optional; without it, the type is inferred.
    py::object schema = request.attr("get")("schema");
    std::string word = type_word(mod, schema, column);
    py::dict record;
    record["colName"] = column.attr("name");
    if (word == "Integer" || word == "Decimal") {
        py::object numbers = column;
        py::object dtype = column.attr("dtype");
        py::object types = pd.attr("api").attr("types");
        // Columns of non-numeric or bool dtype are converted with to_numeric, which turns values
        // it cannot parse into NaN: "3" becomes 3 and "abc" becomes NaN.
        if (!types.attr("is_numeric_dtype")(dtype).cast<bool>() || types.attr("is_bool_dtype")(dtype).cast<bool>())
            numbers = pd.attr("to_numeric")(column, py::arg("errors") = "coerce");
        DoubleColumn values = doubles(numbers);
        ov::kernels::Summary s;
        std::vector<double> q;
        {
            // The kernels read only the extracted doubles, so Python can run meanwhile; values
            // must outlive this block.
            py::gil_scoped_release release;
            // The quantiles come back in this order: q[0] is 25%, q[1] is the median and q[2] is
            // 75%.
            const std::array<double, 3> qs{0.25, 0.5, 0.75};
            s = ov::kernels::summarize(values.span());
            q = ov::kernels::quantiles(values.span(), qs);
        }
        record["count"] = py::int_(s.count);
        record["missing"] = py::int_(s.missing);
        // Distinct values are counted on the converted numbers, where nunique leaves out the NaN
        // of unparsable entries.
        record["unique"] = numbers.attr("nunique")();
        record["mean"] = number_or_none(s.mean);
        record["std"] = number_or_none(s.std);
        record["min"] = number_or_none(s.min);
        record["25%"] = number_or_none(q[0]);
        record["median"] = number_or_none(q[1]);
        record["75%"] = number_or_none(q[2]);
        record["max"] = number_or_none(s.max);
    } else {
        record["count"] = column.attr("count")();
        record["missing"] = column.attr("isna")().attr("sum")();
        record["unique"] = column.attr("nunique")();
        // value_counts leaves out missing values and puts the most frequent first, so top is the
        // commonest value.
        py::object counts = column.attr("value_counts")();
        if (py::len(counts) > 0) {
            record["top"] = counts.attr("index")[py::int_(0)];
            record["freq"] = counts.attr("iloc")[py::int_(0)];
        } else {
            // An all-missing or empty column has no counts, so top is None and freq is 0.
            record["top"] = py::none();
            record["freq"] = py::int_(0);
        }
    }
    py::list rows;
    rows.append(record);
    // The result is a one-row frame whose columns follow the record's key order.
    return pd.attr("DataFrame")(rows);
}

}  // namespace

PYBIND11_MODULE(_tabular_data, m) {
    init(m);
    Module mod(m);
    mod.import("pd", "pandas");
    mod.import_from("DataFrameSchema", "ov_core.tabular_data.transformers.build_schema", "DataFrameSchema");
    py::object f = mod.def("calculate_statistics", {arg("request")}, [mod](Call& c) -> py::object {
        return calculate(mod, c["request"]);
    }, "Statistics of one feature as a one-row frame. `request` maps \"schema\" (the feature's "
       "schema rows) and \"dataframe\" (the feature's column). Numbers (\"Integer\", \"Decimal\"): "
       "colName, count, missing, unique, mean, std, min, 25%, median, 75%, max; other types: "
       "colName, count, missing, unique, top, freq.");
    // Pickle finds a function by its __module__ and name, so this names the package that exports
    // it rather than the extension module.
    f.attr("__module__") = "ov_core.tabular_data";
}
