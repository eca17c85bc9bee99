// The date-part step: splits date columns into calendar parts named "<column>___<part>",
// drops the date columns, and records the output schema on the first transform.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/date_parts.hpp"
#include "pyhost/estimators.hpp"
#include "pyhost/frames.hpp"
#include "pyhost/pyhost.hpp"
#include "pyhost/column_checks.hpp"
#include "pyhost/quoting.hpp"

namespace py = pybind11;
using namespace pyhost;
namespace kernels = ov::kernels;

namespace {

enum class Values { integer, month_name, day_name };

struct PartSpec {
    const char* word;
    const char* suffix;
    const char* accessor;  // the pandas `dt` attribute giving the same values
    unsigned kernel_part;
    Values values;
};

// In output order within one date column.
constexpr std::array<PartSpec, 8> kParts{{
    {"year", "___year", "year", kernels::kYear, Values::integer},
    {"quarter", "___quarter", "quarter", kernels::kQuarter, Values::integer},
    {"month_name", "___month_name", "month_name", kernels::kMonth, Values::month_name},
    {"day", "___day", "day", kernels::kDay, Values::integer},
    {"day_name", "___day_name", "day_name", kernels::kWeekday, Values::day_name},
    {"hour", "___hour", "hour", kernels::kHour, Values::integer},
    {"minute", "___minute", "minute", kernels::kMinute, Values::integer},
    {"second", "___second", "second", kernels::kSecond, Values::integer},
}};

constexpr std::array<const char*, 12> kMonthNames{"January", "February", "March",     "April",
                                                  "May",     "June",     "July",      "August",
                                                  "September", "October", "November", "December"};
constexpr std::array<const char*, 7> kDayNames{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};

const char* const kSchemaMismatch = "Output schema is invalid for the transformer.";

// Integer values as int64, or as float64 with NaN in the rows of missing timestamps (the
// types the `dt` accessor gives before the integer downcast).
template <typename T>
py::array integer_values(const std::vector<T>& values, const kernels::DatePartColumns& parts) {
    const auto n = static_cast<py::ssize_t>(values.size());
    if (parts.missing_count == 0) {
        py::array_t<std::int64_t> out(n);
        auto* data = out.mutable_data();
        for (py::ssize_t i = 0; i < n; ++i) data[i] = static_cast<std::int64_t>(values[i]);
        return out;
    }
    py::array_t<double> out(n);
    auto* data = out.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i)
        data[i] = parts.missing[i] ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(values[i]);
    return out;
}

// English names as an object array; missing timestamps give NaN, as the accessor does
// (which gives a float column when no timestamp is present at all).
template <std::size_t N>
py::object name_values(const std::vector<std::int8_t>& values, const kernels::DatePartColumns& parts,
                       const std::array<const char*, N>& names, int first) {
    if (!values.empty() && parts.missing_count == values.size()) return integer_values(values, parts);
    std::array<py::object, N> words;
    for (std::size_t i = 0; i < N; ++i) words[i] = py::str(names[i]);
    py::object nan = py::float_(std::numeric_limits<double>::quiet_NaN());
    py::list out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        out[i] = parts.missing[i] ? nan : words[static_cast<std::size_t>(values[i] - first)];
    return py::module_::import("numpy").attr("array")(out, py::arg("dtype") = "object");
}

// The requested parts of one date column, as (spec, values) in the part table's order.
std::vector<std::pair<const PartSpec*, py::object>> part_values(const Module& mod, py::handle name,
                                                                 py::object column, unsigned wanted) {
    py::object pd = mod("pd");
    py::object accessor = guard([&]() -> py::object { return column.attr("dt"); },
                                [&](const Failure& failure) -> py::object {
                                    if (!failure.is(PyExc_AttributeError)) failure.reraise();
                                    raise(PyExc_TypeError,
                                          "DateTransformer: the column " + pyhost::quote_repr(name) +
                                              " holds no dates (its values are of type " +
                                              pyhost::str(column.attr("dtype")) +
                                              "), so it has no date parts; convert it to dates first");
                                });
    std::vector<std::pair<const PartSpec*, py::object>> out;
    py::dict downcast;
    downcast["downcast"] = "integer";

    py::object types = pd.attr("api").attr("types");
    if (!py::bool_(types.attr("is_datetime64_any_dtype")(column))) {
        // Other date-like columns (periods) take the accessor's own values.
        for (const PartSpec& spec : kParts) {
            if (!(wanted & spec.kernel_part)) continue;
            py::object values = accessor.attr(spec.accessor);
            values = spec.values == Values::integer ? pd.attr("to_numeric")(values, **downcast) : values();
            out.emplace_back(&spec, values.attr("to_numpy")());
        }
        return out;
    }
    // Zone-aware timestamps are split by their wall-clock time, as the accessor does.
    if (!accessor.attr("tz").is_none()) column = accessor.attr("tz_localize")(py::none());

    Int64Column stamps = int64s(column);
    kernels::DatePartColumns parts;
    {
        py::gil_scoped_release release;
        parts = kernels::date_parts(stamps.span(), wanted);
    }
    for (const PartSpec& spec : kParts) {
        if (!(wanted & spec.kernel_part)) continue;
        py::object values;
        switch (spec.kernel_part) {
            case kernels::kYear: values = integer_values(parts.year, parts); break;
            case kernels::kQuarter: values = integer_values(parts.quarter, parts); break;
            case kernels::kMonth: values = name_values(parts.month, parts, kMonthNames, 1); break;
            case kernels::kDay: values = integer_values(parts.day, parts); break;
            case kernels::kWeekday: values = name_values(parts.weekday, parts, kDayNames, 0); break;
            case kernels::kHour: values = integer_values(parts.hour, parts); break;
            case kernels::kMinute: values = integer_values(parts.minute, parts); break;
            default: values = integer_values(parts.second, parts); break;
        }
        if (spec.values == Values::integer) values = pd.attr("to_numeric")(values, **downcast);
        out.emplace_back(&spec, values);
    }
    return out;
}

// The transformer's `date_component`, rebuilt from `columns` for an instance stored without it.
py::object date_component_of(py::object self) {
    return guard([&]() -> py::object { return self.attr("date_component"); },
                 [&](const Failure&) -> py::object {
                     // The new map is set before `columns` is read, so a transformer that
                     // lacks both keeps the empty map after the failure.
                     py::dict rebuilt;
                     self.attr("date_component") = rebuilt;
                     py::object columns = self.attr("columns");
                     for (py::handle name : columns) rebuilt[name] = py::list(columns[name]);
                     return rebuilt;
                 });
}

py::object transform(const Module& mod, Call& c) {
    py::object self = c.self();
    py::object X = c["X"];
    py::object date_component = date_component_of(self);
    // Every column is read: the date columns, and the whole output for its schema.
    require_unique_columns("DateTransformer", X);

    for (py::handle name : date_component) {
        py::object words = date_component[name];
        unsigned wanted = 0;
        for (const PartSpec& spec : kParts)
            if (words.contains(py::str(spec.word))) wanted |= spec.kernel_part;
        py::dict made;
        if (wanted != 0) {
            py::object column = column_of("DateTransformer", X, name, "featureNames");
            for (auto& [spec, values] : part_values(mod, name, column, wanted)) {
                py::object new_name = py::str(name) + py::str(spec->suffix);
                X[new_name] = values;
                made[py::str(spec->word)] = new_name;
            }
        }
        self.attr("columns")[name] = made;
    }

    py::dict drop;
    drop["axis"] = 1;
    drop["inplace"] = true;
    require_columns("DateTransformer", X, named_columns(self.attr("input_features")), "featureNames");
    X.attr("drop")(self.attr("input_features"), **drop);

    py::object schema = mod("DataFrameSchema");
    py::object current = schema.attr("get_output_schema")(X.attr("copy")());
    if (py::len(self.attr("output_schema")) == 0) {
        self.attr("output_schema") = current;
    } else {
        py::object recorded = self.attr("output_schema").attr("copy")();
        if (!py::bool_(schema.attr("is_schema_valid")(recorded, current)))
            raise(mod("InvalidSchema"), py::str(kSchemaMismatch));
    }
    return X;
}

// The date columns from `date_obj`, and `date_component` cut down to them in their order.
// A map that the cut leaves as it is stays the very object given (scikit-learn's clone
// insists on that); only a map that loses or reorders entries is replaced by a new one.
void derive(py::handle self) {
    py::object features = self.attr("date_obj")["featureNames"];
    py::object given = self.attr("date_component");
    py::dict kept;
    for (py::handle name : features)
        if (given.contains(name)) kept[name] = given[name];
    const bool unchanged = py::isinstance<py::dict>(given) &&
                           py::list(kept.attr("keys")()).equal(py::list(given.attr("keys")()));
    self.attr("input_features") = features;
    if (!unchanged) self.attr("date_component") = kept;
}

void define_date_transformer(const Module& mod) {
    ClassBuilder cls(mod, "DateTransformer", {mod("BaseEstimator"), mod("TransformerMixin")},
                     "Adds the calendar parts that `date_component` asks for of each date column "
                     "(\"<column>___year\" ...) and drops the date columns named in `featureNames`.");
    cls.def("__init__",
            {arg("self"), arg("logger"), arg("date_obj"), arg("date_component", py::dict())},
            [](Call& c) -> py::object {
                py::object self = c.self();
                self.attr("logger") = c["logger"];
                self.attr("date_obj") = c["date_obj"];
                self.attr("input_schema") = py::list();
                self.attr("output_schema") = py::list();
                // Set in the order of the stored form; derive() fills in the derived values.
                self.attr("input_features") = py::none();
                self.attr("columns") = py::dict();
                self.attr("date_component") = c["date_component"];
                derive(self);
                return py::none();
            });
    def_set_params(cls, {"date_obj", "date_component"}, derive);
    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none())}, [](Call& c) -> py::object {
        c.self().attr("output_schema") = py::list();
        return c.self();
    });
    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())},
            [mod](Call& c) { return transform(mod, c); });
    cls.build();
}

}  // namespace

PYBIND11_MODULE(calendar_parts, m) {
    init(m);
    Module mod(m);
    mod.import("pd", "pandas");
    mod.import_from("BaseEstimator", "sklearn.base", "BaseEstimator");
    mod.import_from("TransformerMixin", "sklearn.base", "TransformerMixin");
    mod.import_from("InvalidSchema", "orvalis.mishaps", "InvalidSchema");
    mod.import_from("DataFrameSchema", "ov_core.tabular_data.transformers.build_schema", "DataFrameSchema");
    define_date_transformer(mod);
}
