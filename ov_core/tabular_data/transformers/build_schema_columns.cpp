// Per-column work of the schema builder: type inference through the native kernel and
// conversion of a column to its type.
#include "build_schema_internal.hpp"

#include "kernels/side_by_side.hpp"
#include "kernels/type_inference.hpp"
#include "pyhost/frames.hpp"
#include "pyhost/text_arrays.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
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

// Each call claims the next slot in words_ and a null entry in held_by_slot_ before classifying,
// so slot i always belongs to the i-th column added. Categorical, bool, datetime and integer
// dtypes get their word straight from the dtype. Float and all other columns start a kernel job,
// and settle_oldest writes its word into the slot later.
void Inference::add(const Module& mod, py::handle series) {
    py::object dtype = series.attr("dtype");
    const std::size_t slot = words_.size();
    words_.emplace_back();
    held_by_slot_.push_back(nullptr);
    if (dtype_is(mod, "is_categorical_dtype", dtype)) {
        words_[slot] = "Categorical";
    } else if (dtype_is(mod, "is_bool_dtype", dtype)) {
        words_[slot] = "Boolean";
    } else if (dtype_is(mod, "is_datetime64_any_dtype", dtype)) {
        words_[slot] = "Datetime";
    } else if (dtype_is(mod, "is_integer_dtype", dtype)) {
        words_[slot] = "Integer";
    } else if (dtype_is(mod, "is_float_dtype", dtype)) {
        // held_ is a deque, so appending at the back leaves earlier elements where they are; the
        // spans and text columns captured by kernels still running keep pointing at valid buffers.
        auto& held = held_.emplace_back();
        held.numbers = doubles(series);
        // A DoubleColumn without an array gives the kernel an empty span rather than a dangling
        // one.
        std::span<const double> values = held.numbers.array ? held.numbers.span() : std::span<const double>();
        // The span is captured by value, which copies only the view; the numbers themselves stay
        // owned by held_ until this object is destroyed.
        launch(slot, [values]() {
            return kernels::decide_numbers(kernels::profile_numbers(values));
        });
    } else {
        // Text, mixed objects and every other kind of column: classified by their values.
        auto& held = held_.emplace_back();
        held.texts = text_array(series);
        // Only text columns are recorded here, so texts() returns null for float columns even
        // though they also own a Held entry.
        held_by_slot_[slot] = &held;
        kernels::TextColumn column = held.texts.column;
        launch(slot, [column]() { return kernels::decide_text(kernels::profile_text(column)); });
    }
}

// At most hardware_concurrency jobs run at once (at least 1, since that call may report 0). With 4
// hardware threads, the fifth kernel column first waits for the oldest job. That wait releases the
// GIL, because the kernels touch no Python objects.
void Inference::launch(std::size_t slot, std::function<kernels::TypeWord()> work) {
    const std::size_t limit = std::max(1u, std::thread::hardware_concurrency());
    if (running_.size() >= limit) {
        py::gil_scoped_release release;
        settle_oldest();
    }
    // std::launch::async forces a new thread; a deferred future would only run inside get().
    running_.push_back({slot, std::async(std::launch::async, std::move(work))});
}

// Jobs settle oldest first. future.get() rethrows any exception from the kernel, and only C++
// state is written here, so this also runs without the GIL.
void Inference::settle_oldest() {
    auto& [slot, future] = running_.front();
    words_[slot] = std::string(kernels::type_word_name(future.get()));
    // If get() throws, this pop is skipped and the entry keeps a future that get() has already
    // invalidated; the destructor's valid() check covers that case.
    running_.pop_front();
}

// Moves words_ out after every job settles. held_ and held_by_slot_ are untouched, so texts()
// stays usable afterwards, and build_table relies on this.
std::vector<std::string> Inference::finish() {
    {
        py::gil_scoped_release release;
        while (!running_.empty()) settle_oldest();
    }
    return std::move(words_);
}

const TextArray* Inference::texts(std::size_t slot) const {
    // Gives null for a slot out of range or for any column not classified from its texts.
    return slot < held_by_slot_.size() && held_by_slot_[slot] ? &held_by_slot_[slot]->texts : nullptr;
}

// The release object lives only for the body, so the GIL is back before the members are destroyed,
// and Held buffers are released with it held.
Inference::~Inference() {
    // Kernels still running read buffers that `held_` owns: wait for them.
    py::gil_scoped_release release;
    // valid() skips futures whose get() has already run.
    for (auto& r : running_)
        if (r.second.valid()) r.second.wait();
}

std::string infer_type(const Module& mod, py::handle series) {
    Inference inference;
    inference.add(mod, series);
    // add always pushes exactly one word, so front() is that column's word.
    return inference.finish().front();
}

namespace {

// NaN marks statistics that were never computed or have no numbers.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Whether every cell of an object column is a str or missing (None, NaN): the columns
// whose texts the kernels read as the table library would.
bool plain_texts(const Module& mod, py::handle series) {
    // Only object dtype qualifies; pandas string dtype, numeric and categorical columns fall to
    // the library path.
    if (!dtype_is(mod, "is_object_dtype", series.attr("dtype"))) return false;
    // An object column's numpy values are PyObject pointers, read directly below as borrowed
    // references that the array keeps alive.
    py::array values = series.attr("to_numpy")();
    if (values.ndim() != 1 || values.dtype().kind() != 'O') return false;
    const auto n = values.shape(0);
    // Each cell is addressed through the stride, so this also works when the array is not
    // contiguous.
    const auto stride = values.strides(0);
    const char* base = static_cast<const char*>(values.data());
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* cell = *reinterpret_cast<PyObject* const*>(base + i * stride);
        if (PyUnicode_Check(cell) || cell == Py_None) continue;
        // Besides None, only a float NaN counts as missing. An int, 3.5 or pd.NA cell makes the
        // column non-plain, and an empty object column counts as plain.
        if (PyFloat_Check(cell) && std::isnan(PyFloat_AS_DOUBLE(cell))) continue;
        return false;
    }
    return true;
}

// A numpy array owning the vector's memory.
template <class T>
py::array owned_array(std::vector<T>&& values, py::dtype dtype) {
    // The vector moves to the heap and the capsule deletes it when the last numpy reference goes.
    // Empty strides mean C order, and data() stays valid because the vector is never resized.
    auto* held = new std::vector<T>(std::move(values));
    py::capsule owner(held, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array(dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(held->size())}, std::vector<py::ssize_t>{}, held->data(), owner);
}

// Numbers through the table library: `to_numeric` for texts, then the whole-number rule.
py::object library_numbers(const Module& mod, py::object s, const std::string& word) {
    py::object dtype = s.attr("dtype");
    py::object values = s;
    // A numpy bool column becomes float64 (True → 1.0). The object test keeps object columns on
    // the to_numeric path.
    if (dtype_is(mod, "is_bool_dtype", dtype) && !dtype_is(mod, "is_object_dtype", dtype))
        values = s.attr("astype")("float64");
    else if (!dtype_is(mod, "is_numeric_dtype", dtype))
        values = numeric(mod, s);
    // Missing is checked after coercion, so texts that failed to parse count as missing and force
    // float64.
    bool missing = has_missing(values);
    // Integer without missing values: plain numpy integer columns are returned as they are.
    // Extension integers and floats go through the kernel's whole-number test, so [1.0, 2.0]
    // becomes int64 and [1.0, 2.5] stays float64.
    if (word == "Integer" && !missing) {
        if (dtype_is(mod, "is_integer_dtype", values.attr("dtype")) &&
            !dtype_is(mod, "is_extension_array_dtype", values.attr("dtype")))
            return values;
        // Whole numbers only: the integer cast is exact.
        if (kernels::decide_numbers(kernels::profile_numbers(doubles(values).span())) ==
            kernels::TypeWord::Integer)
            return values.attr("astype")("int64");
    }
    // Decimal, or Integer with a missing or fractional value, ends as float64 with NaN for missing
    // cells.
    return values.attr("astype")("float64");
}

// Truth words through the table library.
py::object library_truths(const Module& mod, py::object s) {
    // Keys are lowercase because the texts are stripped and lowercased before mapping.
    py::dict words;
    for (const char* t : {"true", "1", "1.0"}) words[t] = true;
    for (const char* f : {"false", "0", "0.0"}) words[f] = false;
    // Example: " TRUE " becomes "true" and maps to True, while "yes" maps to NaN because mapping
    // through a dict gives NaN for keys not found. astype(str) turns missing cells into text, and
    // the where call puts NaN back for those cells.
    py::object text = s.attr("astype")("str").attr("str").attr("strip")().attr("str").attr("lower")();
    py::object mapped = text.attr("map")(words).attr("where")(s.attr("notna")(), mod("np").attr("nan"));
    // bool only when every cell mapped; otherwise object, holding True, False and NaN.
    if (!has_missing(mapped)) return mapped.attr("astype")("bool");
    return mapped.attr("astype")("object");
}

// Every column not read by the kernels; Datetime columns of text are left to the kernels.
py::object library_format(const Module& mod, py::object s, const std::string& word) {
    py::object dtype = s.attr("dtype");
    if (word == "Integer" || word == "Decimal") return library_numbers(mod, s, word);
    if (word == "Boolean") {
        // Only a plain numpy bool column is kept; nullable boolean or object columns go through
        // the truth words.
        if (dtype_is(mod, "is_bool_dtype", dtype) && !dtype_is(mod, "is_object_dtype", dtype) &&
            !dtype_is(mod, "is_extension_array_dtype", dtype))
            return s;
        return library_truths(mod, s);
    }
    if (word == "Datetime") {
        if (dtype_is(mod, "is_datetime64_any_dtype", dtype)) return s;
        py::dict kw;
        kw["errors"] = "coerce";
        // The first try uses no utc flag. If the result is not datetime64, for example texts with
        // mixed offsets that stay objects, the retry with utc=True gives one UTC column;
        // unparseable cells become NaT either way.
        py::object converted = mod("pd").attr("to_datetime")(s, **kw);
        if (dtype_is(mod, "is_datetime64_any_dtype", converted.attr("dtype"))) return converted;
        kw["utc"] = true;
        return mod("pd").attr("to_datetime")(s, **kw);
    }
    // Categorical and Text: text values, missing values kept as missing.
    if (dtype_is(mod, "is_categorical_dtype", dtype)) return s;
    if (dtype_is(mod, "is_object_dtype", dtype) || dtype_is(mod, "is_string_dtype", dtype)) {
        py::dict kw;
        kw["skipna"] = true;
        // With skipna, "string" means every non-missing cell is a str and "empty" means there is
        // none; both are kept unchanged.
        std::string inferred = py::str(mod("pd").attr("api").attr("types").attr("infer_dtype")(s, **kw));
        if (inferred == "string" || inferred == "empty") return s;
    }
    // Other values become text, and where restores NaN for cells missing before, so no "nan" or
    // "None" texts appear.
    return s.attr("astype")("str").attr("where")(s.attr("notna")(), mod("np").attr("nan"));
}

bool numeric_word(const std::string& word) { return word == "Integer" || word == "Decimal"; }

}  // namespace

ColumnFormat::ColumnFormat(const Module& mod, py::handle series, std::string word, const TextArray* texts,
                           bool with_stats)
    : mod_(mod), series_(py::reinterpret_borrow<py::object>(series)), word_(std::move(word)),
      with_stats_(with_stats), stats_{kNaN, kNaN} {
    py::object dtype = series_.attr("dtype");
    const bool numbers = numeric_word(word_);
    // For these words only plain-text object columns get a kernel plan. Categorical and Text plain
    // texts are returned as they are, and every other dtype falls through to the library path
    // below.
    if (numbers || word_ == "Boolean" || word_ == "Categorical" || word_ == "Text") {
        if (plain_texts(mod_, series_)) {
            // Texts as they are: nothing to convert.
            if (word_ == "Categorical" || word_ == "Text") {
                shaped_ = series_;
                return;
            }
            plan_ = numbers ? Plan::Numbers : Plan::Truth;
        }
    } else if (word_ == "Datetime" && !dtype_is(mod_, "is_datetime64_any_dtype", dtype) &&
               (dtype_is(mod_, "is_object_dtype", dtype) || dtype_is(mod_, "is_string_dtype", dtype))) {
        // Dates in text are read by the kernel, so that the whole column follows one day
        // order; texts beyond its forms, and zones, are left to the table library.
        plan_ = Plan::Dates;
    }
    // The library path finishes here with the GIL. For numeric words the values are copied to
    // doubles now, so that mean and median can run later in run() without it.
    if (plan_ == Plan::Done) {
        shaped_ = library_format(mod_, series_, word_);
        if (with_stats_ && numbers) {
            stat_values_ = doubles(shaped_);
            stats_pending_ = true;
        }
        return;
    }
    // own_texts_ is filled only when the caller gave no texts; column_ is a view into whichever
    // TextArray is used, so that array must outlive run().
    if (!texts) texts = &own_texts_.emplace(text_array(series_));
    column_ = texts->column;
}

// run() touches only C++ buffers filled by the constructor, so it needs no GIL and can run on any
// thread.
void ColumnFormat::run() {
    switch (plan_) {
        case Plan::Done:
            if (stats_pending_) {
                stats_ = kernels::mean_and_median(stat_values_.span());
                // The flag is cleared so a second run or finish does not compute the statistics
                // again.
                stats_pending_ = false;
            }
            return;
        case Plan::Numbers:
            numbers_ = kernels::read_numbers(column_);
            // read false means some text is outside the kernel's forms; finish then redoes the
            // whole column through the library.
            if (!numbers_.read) return;
            kernels::shape_numbers(numbers_, word_ == "Integer");
            if (with_stats_) {
                if (numbers_.type == kernels::NumberType::Float64) {
                    stats_ = kernels::mean_and_median(numbers_.floats);
                } else {
                    std::vector<double> as_double(numbers_.ints.size());
                    // UInt64 results are stored in the signed ints vector, so each value goes
                    // through uint64 first. The bits of 2^63 read as int64 give
                    // -9223372036854775808, but through uint64 they give 9.223372036854776e18.
                    const bool is_unsigned = numbers_.type == kernels::NumberType::UInt64;
                    for (std::size_t i = 0; i < as_double.size(); ++i)
                        as_double[i] = is_unsigned ? static_cast<double>(static_cast<std::uint64_t>(numbers_.ints[i]))
                                                   : static_cast<double>(numbers_.ints[i]);
                    stats_ = kernels::mean_and_median(as_double);
                }
            }
            return;
        case Plan::Truth:
            truth_ = kernels::read_truth_words(column_);
            return;
        case Plan::Dates:
            dates_ = kernels::read_dates(column_);
            return;
    }
}

// For kernel plans, finish must follow run(). Once done, plan_ is Done, so any later call returns
// shaped_ again.
py::object ColumnFormat::finish() {
    if (plan_ == Plan::Done) {
        // Covers a caller that skipped run(): the pending statistics are computed here, without
        // the GIL.
        if (stats_pending_) {
            py::gil_scoped_release release;
            run();
        }
        return shaped_;
    }
    py::object pd = mod_("pd");
    auto as_series = [&](py::object values) {
        // The original index and name are kept. copy=False lets the array made by the kernel
        // become the Series' own memory.
        return pd.attr("Series")(values, py::arg("index") = series_.attr("index"), py::arg("name") = series_.attr("name"),
                                 py::arg("copy") = false);
    };
    // Values beyond the forms the kernels read: the whole column the library's way.
    auto by_library = [&]() {
        shaped_ = library_format(mod_, series_, word_);
        if (with_stats_ && numeric_word(word_)) {
            stat_values_ = doubles(shaped_);
            // The library result is built with the GIL; only the mean and median run with it
            // released.
            py::gil_scoped_release release;
            stats_ = kernels::mean_and_median(stat_values_.span());
        }
        plan_ = Plan::Done;
        return shaped_;
    };
    if (plan_ == Plan::Numbers) {
        if (!numbers_.read) return by_library();
        switch (numbers_.type) {
            case kernels::NumberType::Int64:
                // The vector is moved into the capsule-owned array, so no copy is made and
                // numbers_.ints is left empty.
                shaped_ = as_series(owned_array(std::move(numbers_.ints), py::dtype("int64")));
                fresh_ = true;
                break;
            case kernels::NumberType::UInt64:
                // The same ints buffer is given to numpy as uint64, which reinterprets the stored
                // bits.
                shaped_ = as_series(owned_array(std::move(numbers_.ints), py::dtype("uint64")));
                fresh_ = true;
                break;
            case kernels::NumberType::Float64:
                shaped_ = as_series(owned_array(std::move(numbers_.floats), py::dtype("float64")));
                fresh_ = true;
                break;
        }
    } else if (plan_ == Plan::Truth) {
        if (!truth_.read) return by_library();
        const std::size_t n = truth_.values.size();
        // In truth_.values a negative entry is missing and any other nonzero entry is true. With
        // nothing missing, the bytes are copied into a bool array.
        if (truth_.missing == 0) {
            std::vector<std::uint8_t> flags(truth_.values.begin(), truth_.values.end());
            shaped_ = as_series(owned_array(std::move(flags), py::dtype("bool")));
            fresh_ = true;
        } else {
            py::array cells(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
            auto* out = static_cast<PyObject**>(cells.mutable_data());
            py::object nan = mod_("np").attr("nan");
            for (std::size_t i = 0; i < n; ++i) {
                // Every cell gets its own reference because the object array owns one per cell;
                // Py_XDECREF drops whatever the new cell held, null or not.
                PyObject* v = truth_.values[i] < 0 ? nan.ptr() : (truth_.values[i] ? Py_True : Py_False);
                Py_INCREF(v);
                Py_XDECREF(out[i]);
                out[i] = v;
            }
            shaped_ = as_series(cells);
            fresh_ = true;
        }
    } else {
        auto kernel_dates = [&]() {
            // The nanoseconds are copied into an int64 array and then viewed as datetime64[ns],
            // which reuses the same buffer.
            py::array_t<std::int64_t> ns(static_cast<py::ssize_t>(dates_.nanoseconds.size()));
            if (!dates_.nanoseconds.empty())
                std::copy(dates_.nanoseconds.begin(), dates_.nanoseconds.end(), ns.mutable_data());
            return as_series(ns.attr("view")("datetime64[ns]"));
        };
        // True when every present value was parsed: with 100 present, 100 parsed and none zoned,
        // the kernel's dates are used directly.
        const bool read_by_kernel = dates_.parsed == dates_.present;
        if (read_by_kernel && dates_.zoned == 0) {
            shaped_ = kernel_dates();
            fresh_ = true;
        } else {
            py::dict kw;
            kw["errors"] = "coerce";
            // Otherwise the library reads the whole column first, with unparseable cells becoming
            // NaT.
            py::object converted = pd.attr("to_datetime")(series_, **kw);
            if (dtype_is(mod_, "is_datetime64_any_dtype", converted.attr("dtype"))) {
                shaped_ = converted;
            } else if (read_by_kernel) {
                // Values with several UTC offsets (local times across a daylight-saving
                // change) stay objects in the library: they become one UTC column, the
                // kernel having read every value as UTC already.
                shaped_ = kernel_dates().attr("dt").attr("tz_localize")("UTC");
                fresh_ = true;
            } else {
                // As a last resort, mixed zones end as one UTC column.
                kw["utc"] = true;
                shaped_ = pd.attr("to_datetime")(series_, **kw);
            }
        }
    }
    plan_ = Plan::Done;
    return shaped_;
}

// A single column, without statistics or texts read earlier: plan with the GIL, run the loops
// without it, then finish with it again.
py::object format_column(const Module& mod, py::handle series, const std::string& word) {
    ColumnFormat format(mod, series, word, nullptr, false);
    {
        py::gil_scoped_release release;
        format.run();
    }
    return format.finish();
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
        // Columns are selected by position, so duplicate labels still give one column each.
        columns.push_back(iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)]);
        inference.add(mod, columns.back());
    }
    std::vector<std::string> inferred = inference.finish();
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(n); ++i) {
        names.append(labels[py::int_(i)]);
        words.append(inferred[i]);
    }
    if (full) {
        // Each column planned in turn, the loops of all columns side by side, then the
        // formatted columns collected in order.
        std::vector<std::unique_ptr<ColumnFormat>> formats;
        for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(n); ++i)
            formats.push_back(std::make_unique<ColumnFormat>(mod, columns[i], inferred[i], inference.texts(i), true));
        {
            py::gil_scoped_release release;
            // The GIL is released because run() touches only C++ buffers; each index j runs one
            // column's loops.
            ov::kernels::run_side_by_side(formats.size(), [&](std::size_t j) { formats[j]->run(); });
        }
        for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(n); ++i) {
            // finish needs the GIL, so columns are collected here one at a time, in order.
            py::object shaped = formats[i]->finish();
            mem_types.append(py::str(shaped.attr("dtype")));
            const auto stats = formats[i]->stats();
            means.append(stats.mean);
            medians.append(stats.median);
            // Arrays rather than Series: the frame keeps the rows as they are, whatever the
            // index. Arrays the kernels made are the frame's own; the others are copied, so
            // that the formatted frame never shares memory with the one given.
            if (formatted) {
                py::object array = shaped.attr("array");
                // Arrays built by the kernels are adopted; arrays that may share memory with the
                // input are copied.
                by_position[py::int_(i)] = formats[i]->fresh() ? array : array.attr("copy")();
            }
        }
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
        // A frame with no columns is returned as a plain copy.
        if (n == 0) {
            *formatted = df.attr("copy")();
        } else {
            // Column by column: no copy into blocks of one dtype.
            py::object out = pd.attr("DataFrame")(by_position, py::arg("index") = df.attr("index"),
                                                  py::arg("copy") = false);
            // Assigning labels afterwards restores the original column names, duplicates included,
            // in the original order.
            out.attr("columns") = labels;
            *formatted = out;
        }
    }
    // The schema table is the return value; the formatted frame, when asked for, goes out through
    // the pointer.
    return pd.attr("DataFrame")(table);
}

}  // namespace ov_core::schema
