// Columns as codes of their distinct values, read natively for the common column types.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kernels/value_codes.hpp"

namespace pyhost {

namespace py = pybind11;

// Each row's rank among the column's distinct values in ascending order (-1 for a missing
// value), and those values: what pandas' factorize with sorting gives for a column of
// float64, of int64, or of texts with None or NaN as gaps. The value standing for equal
// values is the one seen first.
struct SortedCodes {
    std::vector<std::int64_t> codes;
    py::object uniques;  // a numpy array
    std::span<const std::int64_t> span() const { return codes; }
};

// Reads one column's codes in three steps, so that several columns can be read side by
// side: `start` and `finish` hold the GIL, `read` runs without it.
class CodesReader {
public:
    // nullopt for a column of another type (extension types, other numbers): pandas
    // decides those.
    static std::optional<CodesReader> start(py::handle series);
    void read();
    // nullopt when an object column holds objects other than texts and gaps.
    std::optional<SortedCodes> finish();
    // Instead of the codes, the gaps (None or NaN) of an object column, one flag per row;
    // nullopt for a column of numbers or one holding objects other than texts and gaps.
    std::optional<std::vector<std::uint8_t>> gaps();

private:
    char kind_ = 0;
    py::array values_;  // keeps the rows (and, for objects, their objects) alive
    ov::kernels::FirstSeen seen_;
};

// The three steps at once.
std::optional<SortedCodes> sorted_codes(py::handle series);

}  // namespace pyhost
