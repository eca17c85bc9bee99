// The outlier transformer: learns a band of accepted values per numeric column, flags the
// rows outside it and replaces, deletes or keeps them.
#include "pyhost/frames.hpp"
#include "pyhost/pyhost.hpp"
#include "pyhost/column_checks.hpp"
#include "pyhost/quoting.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kernels/outliers.hpp"

namespace py = pybind11;
using namespace pyhost;
using ov::kernels::Detection;
using ov::kernels::OutlierStats;

namespace {

const char* const kNotFitted =
    "This OutlierHandling instance is not fitted yet. \n"
    "        Call 'fit' with appropriate arguments before using this estimator.";
// This key shares `config` with the per-column records. `transform` skips it when walking the
// columns and reads it to decide whether any record was learned.
const char* const kFlag = "outliers_exist";

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A setting that is not a string becomes empty text. That text matches no method word, so such a
// handling neither replaces nor deletes.
std::string word_of(py::handle value) {
    return py::isinstance<py::str>(value) ? py::cast<std::string>(value) : std::string();
}

Detection detection_of(py::handle method) {
    std::string word = word_of(method);
    // Both words select the same detection.
    if (word == "Factor Method" || word == "Z-score") return Detection::factor;
    if (word == "Inter-Quartile Range") return Detection::iqr;
    return Detection::none;
}

double number(py::handle value) {
    // The conversion goes through Python's float, so None becomes NaN and a numeric string such as
    // "2.5" is accepted.
    return value.is_none() ? kNaN : py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(value)));
}

py::array_t<std::int64_t> int64_array(const std::vector<std::int64_t>& values) {
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// A statistic as a float; NaN for any value the data-frame library counts as missing.
double statistic(const Module& mod, py::object value) {
    // Missing markers that `float` would refuse, such as pandas NA, are turned into NaN here,
    // before `number` converts the value.
    if (value.is_none() || truthy(mod("pd").attr("isna")(value))) return kNaN;
    return number(value);
}

// The 25th and 75th percentiles of the column's non-missing values (NaN without any).
std::pair<double, double> quartiles(const Module& mod, py::handle column) {
    py::object np = mod("np");
    py::object values = doubles(column).array;
    // NaNs are masked out first because `np.percentile` returns NaN if any remain. For [1, 2, 3,
    // 4, NaN] the result is (1.75, 3.25) by linear interpolation.
    py::object kept = values[np.attr("logical_not")(np.attr("isnan")(values))];
    if (py::len(kept) == 0) return {kNaN, kNaN};
    py::object q = np.attr("percentile")(kept, py::make_tuple(25, 75));
    return {py::cast<double>(q[py::int_(0)]), py::cast<double>(q[py::int_(1)])};
}

py::object fit(const Module& mod, py::object self, py::object X) {
    py::object config = self.attr("config");
    // Without a list of its own the step reads every numeric column.
    const bool all_numeric = py::len(self.attr("numeric_features")) == 0;
    require_unique_columns("OutlierHandling", X,
                           all_numeric ? py::object(py::none()) : py::object(self.attr("numeric_features")));
    // `config` is not cleared, so records of columns from an earlier `fit` stay. The flag stays
    // false only when no column is read.
    config[kFlag] = false;
    if (all_numeric) {
        py::dict kw;
        kw["include"] = "number";
        self.attr("numeric_features") = X.attr("select_dtypes")(**kw).attr("columns").attr("tolist")();
    }
    const Detection detection = detection_of(self.attr("detection_method"));
    for (py::handle col : self.attr("numeric_features")) {
        // The statistics are the data-frame library's own, over the non-missing values.
        py::object column = column_of("OutlierHandling", X, col, "numeric_features");
        auto taken = [&](const char* word) {
            return statistic(mod, column_statistic("OutlierHandling", word, col, column,
                                                   [&]() { return column.attr(word)(); }));
        };
        double mean = taken("mean");
        double std = taken("std");
        double median = taken("median");
        // Quartiles are computed only for the interquartile test; the other tests get NaN here.
        auto [q25, q75] = detection == Detection::iqr ? quartiles(mod, column)
                                                      : std::pair<double, double>{kNaN, kNaN};
        OutlierStats s = ov::kernels::with_band(mean, std, median, detection, q25, q75);
        py::dict record;
        record["mean"] = s.mean;
        record["std"] = s.std;
        record["median"] = s.median;
        // None marks a column without a band, and `transform` reads a None lower bound in the same
        // way.
        record["lower"] = s.has_band ? py::object(py::float_(s.lower)) : py::object(py::none());
        record["upper"] = s.has_band ? py::object(py::float_(s.upper)) : py::object(py::none());
        config[col] = record;
        config[kFlag] = true;
    }
    return self;
}

// The value that a handling word writes into a column's flagged cells.
py::object replacement(const std::string& handling, py::handle col, py::handle record,
                       py::handle custom_dict) {
    if (handling == "Mean") return record["mean"];
    if (handling == "Median") return record["median"];
    if (handling == "Custom") {
        // The Custom handling needs a value for every column whose outliers it replaces. The
        // KeyError names that column and is raised only when the column has flagged rows.
        if (custom_dict.is_none() || !truthy(custom_dict.attr("__contains__")(col)))
            raise(PyExc_KeyError, "OutlierHandling: the setting 'custom_dict' holds no value for the column " +
                                      quote_repr(col) + ", whose outliers the handling 'Custom' replaces");
        return custom_dict[col];
    }
    // Only replacing words reach this point. Any word other than "Lower bound" therefore means
    // "Upper bound".
    py::object bound = record[handling == "Lower bound" ? "lower" : "upper"];
    if (!bound.is_none()) return bound;
    // Tested by z-score: the bounds of that test, mean -/+ 3 standard deviations.
    OutlierStats s;
    s.has_band = false;
    s.mean = number(record["mean"]);
    s.std = number(record["std"]);
    auto band = ov::kernels::effective_band(s);
    return py::float_(handling == "Lower bound" ? band.lower : band.upper);
}

py::object transform(py::object self, py::object X) {
    py::object config = self.attr("config");
    // An empty `config` means `fit` never ran. A `fit` that found no numeric column still writes
    // the flag key, so the check passes.
    if (py::len(config) == 0) raise_not_fitted(kNotFitted);

    py::list read;
    for (py::handle col : config)
        if (!py::reinterpret_borrow<py::object>(col).equal(py::str(kFlag))) read.append(col);
    require_unique_columns("OutlierHandling", X, read);
    const std::string handling = word_of(self.attr("handling_method"));
    // Words outside these two groups only flag rows. Their positions are recorded and `X` is
    // returned as it is.
    const bool replaces = handling == "Mean" || handling == "Median" || handling == "Lower bound" ||
                          handling == "Upper bound" || handling == "Custom";
    const bool deletes = handling == "Delete data";
    py::object custom_dict = self.attr("custom_dict");
    py::object index = X.attr("index");
    py::object columns = X.attr("columns");
    py::object flag_key = py::str(kFlag);

    // Rows go by position, so repeated index labels never reach rows that were not flagged.
    std::vector<std::uint8_t> alive;
    // The alive mask has one entry per row and is filled only when deleting; otherwise the kernel
    // gets an empty mask.
    if (deletes) alive.assign(py::len(index), 1);
    bool handled = false;

    for (py::handle entry : py::list(config.attr("items")())) {
        py::object col = entry[py::int_(0)];
        py::object record = entry[py::int_(1)];
        if (col.equal(flag_key)) continue;
        // A false flag leaves every record with an empty outlier list and the data unread.
        if (py::object(config[flag_key]).equal(py::bool_(false))) {
            record["outliers"] = py::list();
            continue;
        }
        DoubleColumn values = doubles(X[col]);
        OutlierStats s;
        py::object lower = record["lower"];
        // A record whose lower bound is None has no band. Its upper bound is then ignored, and the
        // kernel gets the mean and the standard deviation instead.
        s.has_band = !lower.is_none();
        s.lower = number(lower);
        s.upper = s.has_band ? number(record["upper"]) : kNaN;
        s.mean = number(record["mean"]);
        s.std = number(record["std"]);
        std::vector<std::int64_t> rows;
        {
            // The lock is released while the kernel runs. It works only on the column's values,
            // the statistics and the alive mask, and touches no Python object.
            py::gil_scoped_release release;
            rows = ov::kernels::flag_outliers(values.span(), s, alive);
        }
        py::array_t<std::int64_t> positions = int64_array(rows);
        // Outliers are stored as index labels taken at the flagged positions. These labels can
        // repeat when the index repeats.
        record["outliers"] = index.attr("take")(positions).attr("to_numpy")();
        handled = true;

        if (rows.empty()) continue;  // nothing to handle, nothing looked up
        if (replaces) {
            py::object value = replacement(handling, col, record, custom_dict);
            // Cells are written by position into the caller's frame. The unique-column check above
            // keeps `get_loc` returning a single integer position.
            X.attr("iloc")[py::make_tuple(positions, columns.attr("get_loc")(col))] = value;
        } else if (deletes) {
            // A row flagged in several columns is marked dead once for each flag, and it remains
            // dead.
            ov::kernels::drop_rows(alive, rows);
        }
    }
    // Deleting returns a new frame made of the rows still alive, so the caller's frame keeps all
    // its rows. Replacing, by contrast, writes into the caller's frame.
    if (deletes && handled) return X.attr("take")(int64_array(ov::kernels::live_rows(alive)));
    return X;
}

void define_outlier_handling(const Module& mod) {
    py::object base = import("sklearn.base");
    ClassBuilder cls(mod, "OutlierHandling",
                     {base.attr("BaseEstimator"), base.attr("TransformerMixin")},
                     "Finds outliers of numeric columns and replaces, deletes or keeps them.");
    cls.def("__init__",
            {arg("self"), arg("logger"), arg("detection_method", py::str("Factor Method")),
             arg("handling_method", py::str("Mean")), arg("custom_dict", py::dict()),
             arg("numeric_features", py::list())},
            [](Call& c) -> py::object {
                py::object self = c.self();
                self.attr("logger") = c["logger"];
                self.attr("detection_method") = c["detection_method"];
                self.attr("handling_method") = c["handling_method"];
                self.attr("custom_dict") = c["custom_dict"];
                self.attr("numeric_features") = c["numeric_features"];
                // `config` starts empty, so `transform` before `fit` raises the not-fitted error.
                self.attr("config") = py::dict();
                return py::none();
            });
    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none())},
            [mod](Call& c) -> py::object { return fit(mod, c.self(), c["X"]); });
    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())},
            [](Call& c) -> py::object { return transform(c.self(), c["X"]); });
    cls.build();
}

}  // namespace

PYBIND11_MODULE(tail_clip, m) {
    init(m);
    Module mod(m);
    mod.import("pd", "pandas");
    mod.import("np", "numpy");
    define_outlier_handling(mod);
}
