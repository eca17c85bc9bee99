#include "pyhost/value_codes.hpp"

#include <cmath>
#include <string_view>

#include "kernels/value_codes.hpp"

namespace pyhost {

namespace k = ov::kernels;

namespace {

// The numpy dtype kind of a Series' values, 0 for an extension type.
char numpy_kind(py::handle series, int& itemsize) {
    py::object dtype = series.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype)) return 0;
    py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype);
    itemsize = static_cast<int>(dt.itemsize());
    return dt.kind();
}

template <class T>
SortedCodes sorted_numbers(py::handle series) {
    using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;
    Array values = Array::ensure(series.attr("to_numpy")());
    std::span<const T> rows(values.data(), static_cast<std::size_t>(values.size()));
    SortedCodes out;
    std::vector<T> distinct;
    std::vector<std::int64_t> rank;
    {
        py::gil_scoped_release release;
        k::FirstSeen seen = k::first_seen(rows);
        distinct.reserve(seen.first_rows.size());
        for (std::size_t r : seen.first_rows) distinct.push_back(rows[r]);
        rank = k::ascending_ranks(std::span<const T>(distinct));
        out.codes = k::map_codes(seen.codes, rank);
    }
    py::array_t<T> uniques(static_cast<py::ssize_t>(distinct.size()));
    T* data = uniques.mutable_data();
    for (std::size_t i = 0; i < distinct.size(); ++i) data[rank[i]] = distinct[i];
    out.uniques = uniques;
    return out;
}

// The object column's values as the addresses of its objects; the array holds them alive.
struct ObjectKeys {
    py::array values;
    std::span<const std::uintptr_t> keys;
};

std::optional<ObjectKeys> object_keys(py::handle series) {
    int itemsize = 0;
    if (numpy_kind(series, itemsize) != 'O') return std::nullopt;
    static_assert(sizeof(std::uintptr_t) == sizeof(PyObject*));
    ObjectKeys out{py::array::ensure(series.attr("to_numpy")(), py::array::c_style), {}};
    out.keys = {static_cast<const std::uintptr_t*>(out.values.data()), static_cast<std::size_t>(out.values.size())};
    return out;
}

bool is_gap(PyObject* o) { return o == Py_None || (PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o))); }

std::optional<SortedCodes> sorted_texts(py::handle series) {
    auto objects = object_keys(series);
    if (!objects) return std::nullopt;
    k::FirstSeen seen;
    {
        py::gil_scoped_release release;
        seen = k::first_seen(objects->keys);
    }
    // The texts of the distinct objects (views into the objects, which the column keeps).
    const std::size_t n_keys = seen.first_rows.size();
    std::vector<std::string_view> texts(n_keys);
    std::vector<std::uint8_t> present(n_keys, 0);
    std::vector<PyObject*> key_objects(n_keys);
    for (std::size_t i = 0; i < n_keys; ++i) {
        PyObject* o = reinterpret_cast<PyObject*>(objects->keys[seen.first_rows[i]]);
        key_objects[i] = o;
        if (is_gap(o)) continue;
        if (!PyUnicode_CheckExact(o)) return std::nullopt;
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
        if (!utf8) {  // lone surrogates: no UTF-8 form
            PyErr_Clear();
            return std::nullopt;
        }
        texts[i] = {utf8, static_cast<std::size_t>(size)};
        present[i] = 1;
    }
    SortedCodes out;
    k::TextRanks ranks;
    {
        py::gil_scoped_release release;
        ranks = k::text_ranks(texts, present);
        out.codes = k::map_codes(seen.codes, ranks.rank_of_key);
    }
    py::list values(ranks.first_key.size());
    for (std::size_t r = 0; r < ranks.first_key.size(); ++r)
        values[r] = py::reinterpret_borrow<py::object>(key_objects[ranks.first_key[r]]);
    // Texts only, so numpy keeps the array one-dimensional.
    py::dict kw;
    kw["dtype"] = py::dtype("O");
    out.uniques = py::module_::import("numpy").attr("array")(values, **kw);
    return out;
}

}  // namespace

std::optional<SortedCodes> sorted_codes(py::handle series) {
    int itemsize = 0;
    const char kind = numpy_kind(series, itemsize);
    if (kind == 'f' && itemsize == 8) return sorted_numbers<double>(series);
    if (kind == 'i' && itemsize == 8) return sorted_numbers<std::int64_t>(series);
    if (kind == 'O') return sorted_texts(series);
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> text_gaps(py::handle series) {
    auto objects = object_keys(series);
    if (!objects) return std::nullopt;
    k::FirstSeen seen;
    {
        py::gil_scoped_release release;
        seen = k::first_seen(objects->keys);
    }
    std::vector<std::uint8_t> gap(seen.first_rows.size(), 0);
    for (std::size_t i = 0; i < gap.size(); ++i) {
        PyObject* o = reinterpret_cast<PyObject*>(objects->keys[seen.first_rows[i]]);
        if (is_gap(o)) gap[i] = 1;
        else if (!PyUnicode_CheckExact(o)) return std::nullopt;
    }
    py::gil_scoped_release release;
    return k::map_flags(seen.codes, gap);
}

}  // namespace pyhost
