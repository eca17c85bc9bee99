// Views of numpy arrays and pandas columns for the native kernels.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pyhost {

namespace py = pybind11;

// A column (Series, array or list) as contiguous float64, missing values as NaN. The array
// owns the memory; `span()` views it without copying again.
struct DoubleColumn {
    py::array_t<double, py::array::c_style | py::array::forcecast> array;
    std::span<const double> span() const {
        return {array.data(), static_cast<std::size_t>(array.size())};
    }
};
DoubleColumn doubles(py::handle column);

// A column of int64 values (e.g. datetime64[ns] as nanoseconds, category codes).
struct Int64Column {
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> array;
    std::span<const std::int64_t> span() const {
        return {array.data(), static_cast<std::size_t>(array.size())};
    }
};
Int64Column int64s(py::handle column);

// A float64 numpy array holding `values` (copied once).
py::array_t<double> to_array(const std::vector<double>& values);

}  // namespace pyhost
