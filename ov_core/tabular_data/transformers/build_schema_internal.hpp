// Shared declarations of the schema builder's files.
#pragma once

#include "kernels/type_inference.hpp"
#include "pyhost/frames.hpp"
#include "pyhost/text_arrays.hpp"
#include "pyhost/pyhost.hpp"

#include <deque>
#include <functional>
#include <future>
#include <vector>

#include <string>

namespace ov_core::schema {

namespace py = pybind11;

// The type word of one column (a pandas Series); see kernels/type_inference.hpp.
std::string infer_type(const pyhost::Module& mod, py::handle series);

// Type inference of several columns: `add` reads each column's values (with the GIL) and
// starts its kernel on a worker thread, so the kernels of earlier columns run while later
// columns are read; `finish` waits and returns the type words in the order added.
class Inference {
public:
    Inference() = default;
    Inference(const Inference&) = delete;
    Inference& operator=(const Inference&) = delete;
    ~Inference();
    void add(const pyhost::Module& mod, py::handle series);
    std::vector<std::string> finish();

private:
    struct Held {  // what a running kernel reads; released with the GIL held
        pyhost::DoubleColumn numbers;
        pyhost::TextArray texts;
    };
    void launch(std::size_t slot, std::function<ov::kernels::TypeWord()> work);
    void settle_oldest();
    std::vector<std::string> words_;
    std::deque<Held> held_;
    std::deque<std::pair<std::size_t, std::future<ov::kernels::TypeWord>>> running_;
};

// The column converted to the representation of `word`: whole numbers as int64 (float64
// when values are missing), decimals as float64, booleans as bool (object with NaN when
// values are missing), dates as datetime64, categories and texts as text (missing kept).
py::object format_column(const pyhost::Module& mod, py::handle series, const std::string& word);

// Mean and median of a numeric column, NaN when it holds no number.
std::pair<double, double> mean_median(py::handle series);

// A schema table: colName and dataType; when `full`, also memType (dtype of the formatted
// column), mean and median, and `formatted` (when not null) receives the formatted frame.
py::object build_table(const pyhost::Module& mod, py::handle frame, bool full,
                       py::object* formatted);

}  // namespace ov_core::schema
