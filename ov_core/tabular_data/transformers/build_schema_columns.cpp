// Per-column work of the schema builder: type inference through the native kernel and
// conversion of a column to its type.
#include "build_schema_internal.hpp"

#include "kernels/type_inference.hpp"
#include "pyhost/frames.hpp"
#include "pyhost/text_arrays.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace ov_core::schema {

using namespace pyhost;
namespace kernels = ov::kernels;

namespace {

py::object types(const Module& mod) { return mod("pd").attr("api").attr("types"); }

bool dtype_is(const Module& mod, const char* test, py::handle dtype) {
    return types(mod).attr(test)(dtype).cast<bool>();
}

py::object numeric(const Module& mod, py::handle series) {
    py::dict kw;
    kw["errors"] = "coerce";
    return mod("pd").attr("to_numeric")(series, **kw);
}

bool has_missing(py::handle series) {
    return series.attr("isna")().attr("any")().cast<bool>();
}

}  // namespace

void Inference::add(const Module& mod, py::handle series) {
    py::object dtype = series.attr("dtype");
    const std::size_t slot = words_.size();
    words_.emplace_back();
    if (dtype_is(mod, "is_categorical_dtype", dtype)) {
        words_[slot] = "Categorical";
    } else if (dtype_is(mod, "is_bool_dtype", dtype)) {
        words_[slot] = "Boolean";
    } else if (dtype_is(mod, "is_datetime64_any_dtype", dtype)) {
        words_[slot] = "Datetime";
    } else if (dtype_is(mod, "is_integer_dtype", dtype)) {
        words_[slot] = "Integer";
    } else if (dtype_is(mod, "is_float_dtype", dtype)) {
        auto& held = held_.emplace_back();
        held.numbers = doubles(series);
        std::span<const double> values = held.numbers.array ? held.numbers.span() : std::span<const double>();
        launch(slot, [values]() {
            return kernels::decide_numbers(kernels::profile_numbers(values));
        });
    } else {
        // Text, mixed objects and every other kind of column: classified by their values.
        auto& held = held_.emplace_back();
        held.texts = text_array(series);
        kernels::TextColumn column = held.texts.column;
        launch(slot, [column]() { return kernels::decide_text(kernels::profile_text(column)); });
    }
}

void Inference::launch(std::size_t slot, std::function<kernels::TypeWord()> work) {
    const std::size_t limit = std::max(1u, std::thread::hardware_concurrency());
    if (running_.size() >= limit) {
        py::gil_scoped_release release;
        settle_oldest();
    }
    running_.push_back({slot, std::async(std::launch::async, std::move(work))});
}

void Inference::settle_oldest() {
    auto& [slot, future] = running_.front();
    words_[slot] = std::string(kernels::type_word_name(future.get()));
    running_.pop_front();
}

std::vector<std::string> Inference::finish() {
    {
        py::gil_scoped_release release;
        while (!running_.empty()) settle_oldest();
    }
    held_.clear();
    return std::move(words_);
}

Inference::~Inference() {
    // Kernels still running read buffers that `held_` owns: wait for them.
    py::gil_scoped_release release;
    for (auto& r : running_)
        if (r.second.valid()) r.second.wait();
}

std::string infer_type(const Module& mod, py::handle series) {
    Inference inference;
    inference.add(mod, series);
    return inference.finish().front();
}

py::object format_column(const Module& mod, py::handle series, const std::string& word) {
    py::object s = py::reinterpret_borrow<py::object>(series);
    py::object dtype = s.attr("dtype");
    py::object np = mod("np");
    if (word == "Integer" || word == "Decimal") {
        py::object values = s;
        if (dtype_is(mod, "is_bool_dtype", dtype) && !dtype_is(mod, "is_object_dtype", dtype))
            values = s.attr("astype")("float64");
        else if (!dtype_is(mod, "is_numeric_dtype", dtype))
            values = numeric(mod, s);
        bool missing = has_missing(values);
        if (word == "Integer" && !missing) {
            if (dtype_is(mod, "is_integer_dtype", values.attr("dtype")) &&
                !dtype_is(mod, "is_extension_array_dtype", values.attr("dtype")))
                return values;
            // Whole numbers only: the integer cast is exact.
            if (kernels::decide_numbers(kernels::profile_numbers(doubles(values).span())) ==
                kernels::TypeWord::Integer)
                return values.attr("astype")("int64");
        }
        return values.attr("astype")("float64");
    }
    if (word == "Boolean") {
        if (dtype_is(mod, "is_bool_dtype", dtype) && !dtype_is(mod, "is_object_dtype", dtype) &&
            !dtype_is(mod, "is_extension_array_dtype", dtype))
            return s;
        py::dict words;
        for (const char* t : {"true", "1", "1.0"}) words[t] = true;
        for (const char* f : {"false", "0", "0.0"}) words[f] = false;
        py::object text = s.attr("astype")("str").attr("str").attr("strip")()
                              .attr("str").attr("lower")();
        py::object mapped = text.attr("map")(words).attr("where")(s.attr("notna")(), np.attr("nan"));
        if (!has_missing(mapped)) return mapped.attr("astype")("bool");
        return mapped.attr("astype")("object");
    }
    if (word == "Datetime") {
        if (dtype_is(mod, "is_datetime64_any_dtype", dtype)) return s;
        kernels::DateColumn dates;
        bool read_by_kernel = false;
        auto kernel_dates = [&]() {
            py::array_t<std::int64_t> ns(static_cast<py::ssize_t>(dates.nanoseconds.size()));
            if (!dates.nanoseconds.empty())
                std::copy(dates.nanoseconds.begin(), dates.nanoseconds.end(), ns.mutable_data());
            return mod("pd").attr("Series")(ns.attr("view")("datetime64[ns]"), py::arg("index") = s.attr("index"),
                                            py::arg("name") = s.attr("name"));
        };
        if (dtype_is(mod, "is_object_dtype", dtype) || dtype_is(mod, "is_string_dtype", dtype)) {
            // Dates in text are read by the kernel, so that the whole column follows one day
            // order; texts beyond its forms, and zones, are left to pandas.
            TextArray texts = text_array(s);
            {
                py::gil_scoped_release release;
                dates = kernels::read_dates(texts.column);
            }
            read_by_kernel = dates.parsed == dates.present;
            if (read_by_kernel && dates.zoned == 0) return kernel_dates();
        }
        py::dict kw;
        kw["errors"] = "coerce";
        py::object converted = mod("pd").attr("to_datetime")(s, **kw);
        if (dtype_is(mod, "is_datetime64_any_dtype", converted.attr("dtype"))) return converted;
        // Values with several UTC offsets (local times across a daylight-saving change) stay
        // objects in pandas: they become one UTC column, the kernel having read every value
        // as UTC already.
        if (read_by_kernel) return kernel_dates().attr("dt").attr("tz_localize")("UTC");
        kw["utc"] = true;
        return mod("pd").attr("to_datetime")(s, **kw);
    }
    // Categorical and Text: text values, missing values kept as missing.
    if (dtype_is(mod, "is_categorical_dtype", dtype)) return s;
    if (dtype_is(mod, "is_object_dtype", dtype) || dtype_is(mod, "is_string_dtype", dtype)) {
        py::dict kw;
        kw["skipna"] = true;
        std::string inferred = py::str(mod("pd").attr("api").attr("types").attr("infer_dtype")(s, **kw));
        if (inferred == "string" || inferred == "empty") return s;
    }
    return s.attr("astype")("str").attr("where")(s.attr("notna")(), np.attr("nan"));
}

std::pair<double, double> mean_median(py::handle series) {
    DoubleColumn values = doubles(series);
    py::gil_scoped_release release;
    auto span = values.span();
    double sum = 0.0;
    std::size_t n = 0;
    for (double v : span) {
        if (std::isnan(v)) continue;
        sum += v;
        ++n;
    }
    double mean = n ? sum / static_cast<double>(n) : std::numeric_limits<double>::quiet_NaN();
    return {mean, kernels::median(span)};
}

py::object build_table(const Module& mod, py::handle frame, bool full, py::object* formatted) {
    py::object pd = mod("pd");
    py::object df = py::reinterpret_borrow<py::object>(frame);
    py::object iloc = df.attr("iloc");
    py::object labels = df.attr("columns");
    const auto n = py::len(labels);
    py::list names, words, mem_types, means, medians;
    py::dict by_position;
    // Types first, the kernels of all columns running side by side.
    std::vector<py::object> columns;
    Inference inference;
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(n); ++i) {
        columns.push_back(iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)]);
        inference.add(mod, columns.back());
    }
    std::vector<std::string> inferred = inference.finish();
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(n); ++i) {
        py::object& column = columns[i];
        const std::string& word = inferred[i];
        names.append(labels[py::int_(i)]);
        words.append(word);
        if (!full) continue;
        py::object shaped = format_column(mod, column, word);
        mem_types.append(py::str(shaped.attr("dtype")));
        if (word == "Integer" || word == "Decimal") {
            auto [mean, median] = mean_median(shaped);
            means.append(mean);
            medians.append(median);
        } else {
            means.append(std::numeric_limits<double>::quiet_NaN());
            medians.append(std::numeric_limits<double>::quiet_NaN());
        }
        // Arrays rather than Series: the frame keeps the rows as they are, whatever the index.
        if (formatted) by_position[py::int_(i)] = shaped.attr("array");
    }
    py::dict table;
    table["colName"] = pd.attr("Series")(names, py::arg("dtype") = "object");
    table["dataType"] = pd.attr("Series")(words, py::arg("dtype") = "object");
    if (full) {
        table["memType"] = pd.attr("Series")(mem_types, py::arg("dtype") = "object");
        table["mean"] = pd.attr("Series")(means, py::arg("dtype") = "float64");
        table["median"] = pd.attr("Series")(medians, py::arg("dtype") = "float64");
    }
    if (formatted) {
        if (n == 0) {
            *formatted = df.attr("copy")();
        } else {
            py::object out = pd.attr("DataFrame")(by_position, py::arg("index") = df.attr("index"));
            out.attr("columns") = labels;
            *formatted = out;
        }
    }
    return pd.attr("DataFrame")(table);
}

}  // namespace ov_core::schema
