/*
 * Turns pandas and numpy columns into contiguous typed numpy arrays that kernels read as spans,
 * and copies a result vector into a new float64 array.
 */
#include "pyhost/frames.hpp"

#include <cstring>

namespace pyhost {

namespace {
py::object numpy() { return py::module_::import("numpy"); }
}

DoubleColumn doubles(py::handle column) {
    py::object values = py::reinterpret_borrow<py::object>(column);
    // Objects with to_numpy (Series, Index) convert with NaN for missing values; anything else
    // goes straight to ensure, which force-casts to float64.
    if (py::hasattr(values, "to_numpy")) {
        py::dict kw;
        kw["dtype"] = numpy().attr("float64");
        kw["na_value"] = numpy().attr("nan");
        values = values.attr("to_numpy")(**kw);
    }
    return {py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values)};
}

Int64Column int64s(py::handle column) {
    py::object values = py::reinterpret_borrow<py::object>(column);
    if (py::hasattr(values, "to_numpy")) values = values.attr("to_numpy")();
    py::array arr = py::array::ensure(values);
    // datetime64 ('M') and timedelta64 ('m') are reinterpreted as int64 through view, with no
    // conversion of the values.
    if (arr.dtype().kind() == 'M' || arr.dtype().kind() == 'm') arr = arr.attr("view")("int64");
    return {py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(arr)};
}

py::array_t<double> to_array(const std::vector<double>& values) {
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    // The copy is skipped for an empty vector, which leaves a zero-length array.
    if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(double));
    return out;
}

}  // namespace pyhost
