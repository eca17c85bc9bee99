/*
 * Turns a float64, int64 or object pandas column into each row's rank among its distinct values,
 * plus the sorted distinct values. CodesReader::start checks the dtype and keeps a C-contiguous
 * numpy array. read runs first_seen over the raw 8-byte values without the GIL; for object columns
 * those values are object pointers, so keys are distinct objects. finish ranks the distinct
 * values, rewrites the codes from key index to rank, and builds the uniques array. gaps uses the
 * same first-seen result to flag None/NaN rows, so start and read must come before finish or gaps.
 */
#include "pyhost/value_codes.hpp"

#include <cmath>
#include <string_view>

namespace pyhost {

namespace k = ov::kernels;

namespace {

// The numpy dtype kind of a Series' values, 0 for an extension type.
char numpy_kind(py::handle series, int& itemsize) {
    py::object dtype = series.attr("dtype");
    // Extension dtypes are not numpy dtypes; they give kind 0 and leave itemsize untouched.
    if (!py::isinstance<py::dtype>(dtype)) return 0;
    py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype);
    itemsize = static_cast<int>(dt.itemsize());
    return dt.kind();
}

template <class T>
std::span<const T> rows_of(const py::array& values) {
    // Reads the array's memory directly as T. This depends on start having requested a
    // C-contiguous array.
    return {static_cast<const T*>(values.data()), static_cast<std::size_t>(values.size())};
}

template <class T>
SortedCodes sorted_numbers(const py::array& values, k::FirstSeen& seen) {
    std::span<const T> rows = rows_of<T>(values);
    std::vector<T> distinct;
    std::vector<std::int64_t> rank;
    {
        // Only plain C++ vectors and raw rows are touched here; the numpy array of uniques is
        // built after the GIL is back.
        py::gil_scoped_release release;
        distinct.reserve(seen.first_rows.size());
        for (std::size_t r : seen.first_rows) distinct.push_back(rows[r]);
        // rank[i] is key i's position in ascending order, and map_codes turns each row's key code
        // into that rank. Example: rows 3, 1, 3 give keys {3, 1}, ranks {1, 0}, and codes 0, 1, 0
        // become 1, 0, 1.
        rank = k::ascending_ranks(std::span<const T>(distinct));
        k::map_codes(seen.codes, rank);
    }
    py::array_t<T> uniques(static_cast<py::ssize_t>(distinct.size()));
    T* data = uniques.mutable_data();
    // Puts each distinct value at its rank, so uniques comes out ascending; in the example, [1,
    // 3].
    for (std::size_t i = 0; i < distinct.size(); ++i) data[rank[i]] = distinct[i];
    return {std::move(seen.codes), uniques};
}

// PyFloat_Check also accepts float subclasses, so a NaN from a float subclass counts as a gap too.
bool is_gap(PyObject* o) { return o == Py_None || (PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o))); }

std::optional<SortedCodes> sorted_texts(const py::array& values, k::FirstSeen& seen) {
    // Object rows are PyObject pointers stored as uintptr_t; start's static_assert checks that the
    // sizes match.
    std::span<const std::uintptr_t> keys = rows_of<std::uintptr_t>(values);
    // The texts of the distinct objects (views into the objects, which the column keeps).
    const std::size_t n_keys = seen.first_rows.size();
    std::vector<std::string_view> texts(n_keys);
    std::vector<std::uint8_t> present(n_keys, 0);
    std::vector<PyObject*> key_objects(n_keys);
    for (std::size_t i = 0; i < n_keys; ++i) {
        PyObject* o = reinterpret_cast<PyObject*>(keys[seen.first_rows[i]]);
        key_objects[i] = o;
        if (is_gap(o)) continue;
        // Only exact str objects count as text. A str subclass or any other object makes the whole
        // column return nullopt.
        if (!PyUnicode_CheckExact(o)) return std::nullopt;
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
        if (!utf8) {  // lone surrogates: no UTF-8 form
            // Clears the error raised by the failed encoding, so returning nullopt leaves no
            // Python exception pending.
            PyErr_Clear();
            return std::nullopt;
        }
        texts[i] = {utf8, static_cast<std::size_t>(size)};
        present[i] = 1;
    }
    k::TextRanks ranks;
    {
        py::gil_scoped_release release;
        ranks = k::text_ranks(texts, present);
        k::map_codes(seen.codes, ranks.rank_of_key);
    }
    py::list uniques(ranks.first_key.size());
    // One unique per rank, taken from the first key with that rank, so existing str objects are
    // reused rather than new ones created.
    for (std::size_t r = 0; r < ranks.first_key.size(); ++r)
        uniques[r] = py::reinterpret_borrow<py::object>(key_objects[ranks.first_key[r]]);
    // Texts only, so numpy keeps the array one-dimensional.
    py::dict kw;
    kw["dtype"] = py::dtype("O");
    return SortedCodes{std::move(seen.codes), py::module_::import("numpy").attr("array")(uniques, **kw)};
}

}  // namespace

std::optional<CodesReader> CodesReader::start(py::handle series) {
    int itemsize = 0;
    const char kind = numpy_kind(series, itemsize);
    // Only 8-byte floats and ints, or objects, pass. For example, int32, float32, bool ('b') and
    // datetime ('M') columns all return nullopt.
    if (!((kind == 'f' || kind == 'i') && itemsize == 8) && kind != 'O') return std::nullopt;
    static_assert(sizeof(std::uintptr_t) == sizeof(PyObject*));
    CodesReader reader;
    reader.kind_ = kind;
    // ensure with c_style guarantees contiguous rows for rows_of. values_ keeps the array, and
    // through it the objects, alive for read and finish.
    reader.values_ = py::array::ensure(series.attr("to_numpy")(), py::array::c_style);
    return reader;
}

void CodesReader::read() {
    // No Python API is used, which is why read can run without the GIL. Object rows are compared
    // by pointer only.
    if (kind_ == 'f') seen_ = k::first_seen(rows_of<double>(values_));
    else if (kind_ == 'i') seen_ = k::first_seen(rows_of<std::int64_t>(values_));
    else seen_ = k::first_seen(rows_of<std::uintptr_t>(values_));
}

std::optional<SortedCodes> CodesReader::finish() {
    if (kind_ == 'f') return sorted_numbers<double>(values_, seen_);
    if (kind_ == 'i') return sorted_numbers<std::int64_t>(values_, seen_);
    return sorted_texts(values_, seen_);
}

std::optional<SortedCodes> sorted_codes(py::handle series) {
    auto reader = CodesReader::start(series);
    if (!reader) return std::nullopt;
    {
        py::gil_scoped_release release;
        reader->read();
    }
    return reader->finish();
}

std::optional<std::vector<std::uint8_t>> CodesReader::gaps() {
    // Number columns return nullopt here; the flags are only built for object columns.
    if (kind_ != 'O') return std::nullopt;
    std::span<const std::uintptr_t> keys = rows_of<std::uintptr_t>(values_);
    std::vector<std::uint8_t> gap(seen_.first_rows.size(), 0);
    for (std::size_t i = 0; i < gap.size(); ++i) {
        PyObject* o = reinterpret_cast<PyObject*>(keys[seen_.first_rows[i]]);
        if (is_gap(o)) gap[i] = 1;
        else if (!PyUnicode_CheckExact(o)) return std::nullopt;
    }
    // map_flags spreads the per-key flags to one flag per row through the codes. Example: keys
    // [None, "a"] and codes 0, 1, 0 give 1, 0, 1.
    py::gil_scoped_release release;
    return k::map_flags(seen_.codes, gap);
}

}  // namespace pyhost
