// Text columns for the native kernels: a pandas column (or any sequence) as an Arrow
// large_string array whose buffers the kernels read without the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "kernels/text_column.hpp"

namespace pyhost {

namespace py = pybind11;

struct TextArray {
    py::object arrow;                      // the pyarrow array owning the memory
    std::vector<py::buffer_info> buffers;  // views of its buffers (release with the GIL held)
    ov::kernels::TextColumn column;        // what the kernels read
};

// Texts stay as they are; values that are not text are converted to their text form
// (str); missing values (None, NaN, NaT) become missing entries.
TextArray text_array(py::handle values);

// The same, with every text lower-cased (Unicode rules).
TextArray lower_text_array(py::handle values);

}  // namespace pyhost
