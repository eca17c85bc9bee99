// Shared declarations of the schema builder's files.
#pragma once

#include "kernels/text_convert.hpp"
#include "kernels/type_inference.hpp"
#include "pyhost/frames.hpp"
#include "pyhost/text_arrays.hpp"
#include "pyhost/pyhost.hpp"

#include <deque>
#include <functional>
#include <future>
#include <optional>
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
    // The texts read for the column added `slot`-th (null for a numeric column); they stay
    // valid as long as this object.
    const pyhost::TextArray* texts(std::size_t slot) const;

private:
    struct Held {  // what a running kernel reads; released with the GIL held
        pyhost::DoubleColumn numbers;
        pyhost::TextArray texts;
    };
    void launch(std::size_t slot, std::function<ov::kernels::TypeWord()> work);
    void settle_oldest();
    std::vector<std::string> words_;
    std::deque<Held> held_;
    std::vector<const Held*> held_by_slot_;
    std::deque<std::pair<std::size_t, std::future<ov::kernels::TypeWord>>> running_;
};

// The column converted to the representation of `word`: whole numbers as int64 (float64
// when values are missing), decimals as float64, booleans as bool (object with NaN when
// values are missing), dates as datetime64, categories and texts as text (missing kept).
py::object format_column(const pyhost::Module& mod, py::handle series, const std::string& word);

// The formatting of one column in three steps, so that the loops of many columns run side
// by side: the constructor plans (with the GIL), `run` does the loops (without it; any
// thread), `finish` gives the formatted column (with the GIL). Texts of object columns
// (every cell a str or missing) are read by the native kernels; every other column is
// formatted through the table library in the constructor.
class ColumnFormat {
public:
    // `texts`, when given, are the column's texts already read (they must outlive this
    // object); `with_stats`: also the mean and median of a numeric result.
    ColumnFormat(const pyhost::Module& mod, py::handle series, std::string word,
                 const pyhost::TextArray* texts, bool with_stats);
    ColumnFormat(const ColumnFormat&) = delete;
    ColumnFormat& operator=(const ColumnFormat&) = delete;
    void run();
    py::object finish();
    // Mean and median of the formatted numbers (NaN when none or not asked for).
    ov::kernels::MeanMedian stats() const { return stats_; }
    // Whether the formatted column's memory was made by the kernels (shared with nothing).
    bool fresh() const { return fresh_; }

private:
    enum class Plan { Done, Numbers, Truth, Dates };
    const pyhost::Module& mod_;
    py::object series_;
    std::string word_;
    bool with_stats_;
    Plan plan_ = Plan::Done;
    py::object shaped_;
    std::optional<pyhost::TextArray> own_texts_;
    ov::kernels::TextColumn column_;
    pyhost::DoubleColumn stat_values_;
    bool stats_pending_ = false;
    ov::kernels::NumberColumn numbers_;
    ov::kernels::TruthColumn truth_;
    ov::kernels::DateColumn dates_;
    ov::kernels::MeanMedian stats_;
    bool fresh_ = false;
};

// A schema table: colName and dataType; when `full`, also memType (dtype of the formatted
// column), mean and median, and `formatted` (when not null) receives the formatted frame.
py::object build_table(const pyhost::Module& mod, py::handle frame, bool full,
                       py::object* formatted);

}  // namespace ov_core::schema
