// Scalar helpers shared by the metric functions, and the loss ladder.
#include <cmath>
#include <limits>

#include "score_board_internal.hpp"

namespace score_board {

py::object metric(const char* name) {
    return pyhost::import("sklearn.metrics").attr(name);
}

void log_info(const pyhost::Module& mod, const char* literal, py::handle value) {
    mod("logger").attr("info")(py::str(literal).attr("format")(value));
}

double as_double(py::handle value) {
    return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
}

double round2(double value) {
    return py::module_::import("builtins").attr("round")(py::float_(value), 2).cast<double>();
}

double finite(double value) {
    if (std::isnan(value)) return 0.0;
    if (std::isinf(value))
        return value > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
    return value;
}

double scale_loss(const pyhost::Module& mod, double loss) {
    if (loss < 10) return loss / 10;
    if (loss < 100) return loss / 100;
    if (loss < 1000) return loss / 1000;
    if (loss > 10000) {
        // A raw loss this large is only placed in a band: a uniform draw from the
        // process-wide random source, logged as its bare number.
        py::object random_no = pyhost::import("random").attr("randint")(1, 5);
        mod("logger").attr("info")(random_no);
        return random_no.cast<double>() / 10;
    }
    return loss;
}

py::dict loss_entry(const char* label, double value) {
    py::dict entry;
    entry["name"] = label;
    entry["value"] = round2(value);
    return entry;
}

}  // namespace score_board
