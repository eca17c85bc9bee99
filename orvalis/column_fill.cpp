// The per-group imputer: fills the gaps of each column with its statistic over the rows of
// the row's group, learnt at fit.
#include "pyhost/frames.hpp"
#include "pyhost/pyhost.hpp"
#include "pyhost/column_checks.hpp"
#include "pyhost/quoting.hpp"

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <future>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "kernels/group_fill.hpp"
#include "kernels/side_by_side.hpp"
#include "kernels/value_codes.hpp"
#include "pyhost/value_codes.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

const char* const kNotFitted =
    "This FeatureWiseImputation instance is not fitted yet. \n"
    "                Call 'fit' with appropriate arguments before using this estimator.";

using Flags = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

Flags flags(py::handle mask) {
    return Flags::ensure(py::hasattr(mask, "to_numpy") ? mask.attr("to_numpy")() : py::reinterpret_borrow<py::object>(mask));
}

Flags flags(const std::vector<std::uint8_t>& values) {
    Flags out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

std::span<const std::uint8_t> span_of(const Flags& f) {
    return {f.data(), static_cast<std::size_t>(f.size())};
}

// The column's sorted codes: read natively where the column's type allows, else pandas'.
SortedCodes column_codes(const Module& mod, py::handle column) {
    if (auto codes = sorted_codes(column)) return std::move(*codes);
    py::tuple factorized = mod("pd").attr("factorize")(column, **kwargs({{"sort", py::bool_(true)}}));
    Int64Column values = int64s(factorized[0]);
    return {std::vector<std::int64_t>(values.span().begin(), values.span().end()),
            factorized[1]};
}

// The values of the groups' mode codes (in code order) among the distinct values `uniques`.
// Code -1 is no label of the distinct values, so reindexing leaves those groups missing.
py::object mode_values(const Module& mod, py::handle uniques, const std::vector<std::int64_t>& modes) {
    return mod("pd").attr("Series")(uniques).attr("reindex")(py::cast(modes));
}

// The group code of each row (negative: no group), read once per fit.
Int64Column group_codes(py::handle grouped) {
    return int64s(grouped.attr("ngroup")().attr("fillna")(-1).attr("astype")("int64"));
}

// For each group, the smallest of its most frequent values; missing for a group that holds
// no value. Indexed by the group values, in the groups' order.
py::object group_modes(const Module& mod, py::object grouped) {
    Int64Column groups = group_codes(grouped);
    py::object keys = grouped.attr("size")().attr("index");
    SortedCodes values = column_codes(mod, grouped.attr("obj"));
    const auto n_groups = static_cast<std::size_t>(py::len(keys));
    std::vector<std::int64_t> modes;
    {
        py::gil_scoped_release release;
        modes = ov::kernels::group_modes(groups.span(), values.span(), n_groups);
    }
    return mode_values(mod, values.uniques, modes).attr("set_axis")(keys);
}

py::object round_by_type(py::object stat, py::handle dtype, bool overall);

py::object compute(const Module& mod, py::handle strategy, py::object srs_grp, py::handle dtype,
                   bool overall) {
    std::string word = py::isinstance<py::str>(strategy) ? py::cast<std::string>(strategy) : "";
    py::object stat = py::none();
    if (word == "mean" || word == "median" || word == "min" || word == "max") {
        stat = srs_grp.attr(word.c_str())();
    } else if (word == "st.dev") {
        stat = srs_grp.attr("std")();
    } else if (word == "mode") {
        if (overall) {
            py::object modes = srs_grp.attr("mode")();
            stat = py::len(modes) ? py::object(modes.attr("iloc")[py::int_(0)])
                                  : py::object(mod("np").attr("nan"));
        } else {
            stat = group_modes(mod, srs_grp);
        }
    }

    return round_by_type(stat, dtype, overall);
}

// Per-group statistics computed natively: float64 columns for every numeric strategy,
// integer columns for those pandas computes on float64 copies (their minimum and maximum
// stay integers, so those keep the pandas path).
std::optional<ov::kernels::GroupStat> native_stat(const Module& mod, py::handle strategy, py::handle column) {
    using ov::kernels::GroupStat;
    if (!py::isinstance<py::str>(strategy) || !py::isinstance(column, mod("pd").attr("Series")))
        return std::nullopt;
    const std::string word = py::cast<std::string>(strategy);
    py::object dtype = column.attr("dtype");
    const std::string kind = py::cast<std::string>(dtype.attr("kind"));
    const bool float64 = kind == "f" && py::cast<int>(dtype.attr("itemsize")) == 8;
    const bool integer = (kind == "i" || kind == "u") && !py::isinstance(dtype, mod("pd").attr("api").attr("extensions").attr("ExtensionDtype"));
    if (!float64 && !integer) return std::nullopt;
    if (word == "mean") return GroupStat::Mean;
    if (word == "median") return GroupStat::Median;
    if (word == "st.dev") return GroupStat::StdDev;
    if (!float64) return std::nullopt;
    if (word == "min") return GroupStat::Min;
    if (word == "max") return GroupStat::Max;
    return std::nullopt;
}

// The statistic rounded as the column's type word asks: 2 places for "Decimal", whole
// numbers for "Integer", untouched otherwise.
py::object round_by_type(py::object stat, py::handle dtype, bool overall) {
    std::string type = py::isinstance<py::str>(dtype) ? py::cast<std::string>(dtype) : "";
    if (type != "Decimal" && type != "Integer") return stat;
    if (!overall) {
        if (type == "Decimal") return stat.attr("round")(2);
        return stat.attr("round")(0);
    }
    // A missing statistic stays missing; rounding it to a whole number would fail.
    if (!stat.is_none() && is_missing(stat)) return stat;
    if (type == "Decimal") return builtin("round")(stat, 2);
    return builtin("round")(stat);
}

// Sets a column of the caller's frame to new values, as `X[name] = values` does. Where the
// column shares a block with others, it is taken out and put back on its own (the other
// columns stay where they are instead of being copied into a block without it), unless
// that would split the block up.
void replace_column(const Module& mod, py::object X, py::handle name, py::object values) {
    py::object pd = mod("pd");
    py::object columns = X.attr("columns");
    if (py::isinstance(X, pd.attr("DataFrame")) && py::isinstance(values, pd.attr("Series")) &&
        !py::isinstance(columns, pd.attr("MultiIndex"))) {
        py::object loc = columns.attr("get_loc")(name);
        const bool apart = py::isinstance<py::int_>(loc) && truthy(guard(
            [&]() -> py::object {
                py::object blocks = X.attr("_mgr");
                py::object without = blocks.attr("idelete")(loc);
                return py::bool_(py::cast<std::size_t>(without.attr("nblocks")) <=
                                 py::cast<std::size_t>(blocks.attr("nblocks")));
            },
            [](const Failure&) -> py::object { return py::bool_(false); }));
        if (apart) {
            X.attr("__delitem__")(name);
            X.attr("insert")(loc, name, values);
            X.attr("columns") = columns;  // the very labels object, as before
            return;
        }
    }
    X[name] = values;
}

// Fills the gaps of the group column in place with its overall value. None is handed to
// the library, which refuses it; a missing value leaves the gaps. True when the column was
// replaced.
bool fill_group_column(const Module& mod, py::object X, py::handle impute_by, py::object value) {
    if (!value.is_none() && is_missing(value)) return false;
    py::object column = column_of("FeatureWiseImputation", X, impute_by, "impute_by");
    if (!value.is_none() && !truthy(column.attr("isna")().attr("any")())) return false;
    replace_column(mod, X, impute_by, column.attr("fillna")(value));
    return true;
}

bool is_float64(py::handle column) {
    py::object dtype = column.attr("dtype");
    return py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'f' &&
           py::reinterpret_borrow<py::dtype>(dtype).itemsize() == 8;
}

// A column's values as float64: a float64 column is viewed, not copied.
DoubleColumn float_values(py::handle column) {
    if (is_float64(column))
        return {py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(column.attr("to_numpy")())};
    return doubles(column);
}

// `key in X`, false for a key the frame cannot look up (its own lookup raises later, as before).
bool has_column(py::handle X, py::handle key) {
    return truthy(guard([&]() -> py::object { return X.attr("__contains__")(key); },
                        [](const Failure&) -> py::object { return py::bool_(false); }));
}

bool is_word(py::handle strategy, const char* word) {
    return py::isinstance<py::str>(strategy) && py::cast<std::string>(strategy) == word;
}

// Work started on other threads (which never take the GIL) while this one goes on with
// the GIL held; `wait`, or leaving the scope, waits for it with the GIL released.
class Background {
public:
    template <class Work>
    explicit Background(Work work) : done_(std::async(std::launch::async, std::move(work))) {}
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    void wait() {
        py::gil_scoped_release release;
        done_.get();
    }
    ~Background() {
        if (!done_.valid()) return;
        py::gil_scoped_release release;
        done_.wait();
    }

private:
    std::future<void> done_;
};

// `groups`, when given, receives the group codes of the rows as the group column stands
// after fit (its gaps filled), for a transform of the same frame right after.
py::object fit(const Module& mod, py::object self, py::object X, std::optional<SortedCodes>* groups = nullptr) {
    py::object pd = mod("pd");
    py::object strategies = self.attr("strategies");
    py::object impute_by = self.attr("impute_by");

    py::list schema_columns;
    schema_columns.append("colName");
    schema_columns.append("customVarType");
    py::dict rename;
    rename["customVarType"] = "dataType";
    py::object input_schema = strategies[schema_columns].attr("copy")().attr("rename")(
        **kwargs({{"columns", rename}}));
    self.attr("input_schema") = input_schema;

    py::list names = strategies["colName"].attr("tolist")();
    py::list words = strategies["imputationStrategy"].attr("tolist")();
    py::list types = input_schema["dataType"].attr("tolist")();
    const std::size_t n = py::len(names);
    py::list read;
    for (py::handle name : names) read.append(name);
    read.append(impute_by);
    require_unique_columns("FeatureWiseImputation", X, read);
    // Every row's column is read.
    require_columns("FeatureWiseImputation", X, names, "colName");
    py::object compute_method = self.attr("_compute");
    // The statistic of row i of the table over `column` (the column or its groups); a column
    // the statistic cannot be taken of is named in the error.
    auto statistic_of = [&](std::size_t i, py::object column, bool overall) {
        return column_statistic("FeatureWiseImputation", pyhost::str(words[i]), names[i], column, [&]() {
            return compute_method(words[i], column, types[i], py::bool_(overall));
        });
    };
    py::object series_type = pd.attr("Series");

    // Read side by side first: the overall medians, minima and maxima of float64 columns
    // (fewer values than numpy's median of a small array takes another way for are left to
    // pandas) and the codes of the columns filled with their modes.
    // A smallest or largest value of zero is left to pandas too: which zero numpy's
    // reduction keeps is its own affair.
    constexpr std::size_t kNativeMedianFrom = 600;
    enum class Overall { None, Median, Min, Max };
    std::vector<Overall> overall_stat(n, Overall::None);
    std::vector<std::optional<DoubleColumn>> float_columns(n);
    std::vector<ov::kernels::ColumnStat> column_stats(n);
    std::vector<std::optional<CodesReader>> readers(n);
    std::vector<std::optional<py::object>> by_library(n);
    {
        std::vector<std::size_t> todo;
        for (std::size_t i = 0; i < n; ++i) {
            const bool mode = is_word(words[i], "mode");
            const Overall stat = is_word(words[i], "median") ? Overall::Median
                                 : is_word(words[i], "min")  ? Overall::Min
                                 : is_word(words[i], "max")  ? Overall::Max
                                                             : Overall::None;
            if (!(mode || stat != Overall::None) || !has_column(X, names[i])) continue;
            py::object column = X[names[i]];
            if (!py::isinstance(column, series_type)) continue;
            if (stat != Overall::None && is_float64(column)) {
                overall_stat[i] = stat;
                float_columns[i] = float_values(column);
            }
            if (mode) readers[i] = CodesReader::start(column);
            if (float_columns[i] || readers[i]) todo.push_back(i);
        }
        Background reading([&, todo]() {
            ov::kernels::run_side_by_side(todo.size(), [&](std::size_t j) {
                const std::size_t i = todo[j];
                if (overall_stat[i] == Overall::Median)
                    column_stats[i] = ov::kernels::column_median(float_columns[i]->span());
                else if (overall_stat[i] != Overall::None)
                    column_stats[i] =
                        ov::kernels::column_extreme(float_columns[i]->span(), overall_stat[i] == Overall::Max);
                if (readers[i]) readers[i]->read();
            });
        });
        // Meanwhile the statistics that pandas computes whatever the reading gives.
        for (std::size_t i = 0; i < n; ++i)
            if (overall_stat[i] == Overall::None && !readers[i])
                by_library[i] = statistic_of(i, X[names[i]], true);
        reading.wait();
    }
    auto native_overall = [&](std::size_t i) {
        switch (overall_stat[i]) {
            case Overall::None: return false;
            case Overall::Median: return column_stats[i].count >= kNativeMedianFrom;
            default: return column_stats[i].count > 0 && column_stats[i].value != 0.0;
        }
    };

    // Overall statistics. A column filled with its mode is read as sorted codes once where
    // its type allows; the per-group modes reuse them. A tie among the most frequent values
    // is left to pandas.
    std::vector<std::optional<SortedCodes>> value_codes(n);
    std::size_t group_rows = 0;                   // rows of the table naming the group column
    std::optional<std::size_t> group_mode_row;    // the group column's mode came from its codes
    std::int64_t group_mode_code = -1;
    py::object group_mode;
    py::list overall;
    for (std::size_t i = 0; i < n; ++i) {
        py::object column = X[names[i]];
        const bool group_row = py::reinterpret_borrow<py::object>(names[i]).equal(impute_by);
        group_rows += group_row;
        if (native_overall(i)) {
            overall.append(round_by_type(mod("np").attr("float64")(column_stats[i].value), types[i], true));
            continue;
        }
        if (readers[i] && (value_codes[i] = readers[i]->finish())) {
            const std::size_t n_values = py::len(value_codes[i]->uniques);
            ov::kernels::MostFrequent top;
            {
                py::gil_scoped_release release;
                top = ov::kernels::most_frequent(value_codes[i]->span(), n_values);
            }
            if (!top.tied) {
                py::object stat = top.code >= 0 ? py::object(value_codes[i]->uniques[py::int_(top.code)])
                                                : py::object(mod("np").attr("nan"));
                if (group_row && top.code >= 0) {
                    group_mode_row = i;
                    group_mode_code = top.code;
                    group_mode = stat;
                }
                overall.append(round_by_type(stat, types[i], true));
                continue;
            }
        }
        overall.append(by_library[i] ? *by_library[i] : statistic_of(i, column, true));
    }
    py::object global_config = pd.attr("Series")(
        overall, **kwargs({{"index", names}, {"dtype", py::str("object")}}));
    self.attr("global_config") = global_config;

    // The group column is filled with its own row's overall value.
    if (!names.contains(impute_by)) {
        require_columns("FeatureWiseImputation", X, py::make_tuple(impute_by), "impute_by");
        raise(PyExc_KeyError, "FeatureWiseImputation: the group column " + quote_repr(impute_by) +
                                  " named in 'impute_by' has no row in the strategy table");
    }
    py::object group_fill = global_config[impute_by];
    fill_group_column(mod, X, impute_by, group_fill);

    // The groups: sorted distinct values of the group column, each row's group code
    // (negative: no group). The library's grouping only for what is not computed here.
    // Filled with one of its own values untouched, the column keeps its codes, the gaps
    // taking that value's code.
    py::object group_column = X[impute_by];
    std::optional<SortedCodes> fast_groups;
    if (group_rows == 1 && group_mode_row && group_fill.is(group_mode)) {
        fast_groups = std::move(value_codes[*group_mode_row]);
        value_codes[*group_mode_row].reset();
        py::gil_scoped_release release;
        ov::kernels::fill_missing_codes(fast_groups->codes, group_mode_code);
    } else if (py::isinstance(group_column, series_type)) {
        fast_groups = sorted_codes(group_column);
    }
    std::optional<py::object> grouped;
    auto grouping = [&]() -> py::object {
        if (!grouped)
            grouped = X.attr("groupby")(impute_by, **kwargs({{"sort", py::bool_(true)}, {"dropna", py::bool_(true)},
                                                             {"observed", py::bool_(true)}}));
        return *grouped;
    };
    py::object keys;
    std::optional<Int64Column> library_codes;
    if (fast_groups) {
        keys = pd.attr("Index")(fast_groups->uniques);
    } else {
        keys = grouping().attr("size")().attr("index");
    }
    py::list key_list = keys.attr("tolist")();
    const std::size_t n_groups = py::len(key_list);
    auto codes = [&]() -> std::span<const std::int64_t> {
        if (fast_groups) return fast_groups->span();
        if (!library_codes) library_codes = group_codes(grouping());
        return library_codes->span();
    };

    // Numeric statistics and modes: every such column is one native pass over the group
    // codes, the columns side by side without the GIL. Modes count the columns' own values
    // (a Series each) by their sorted codes.
    struct NativeJob {
        std::size_t column;
        std::optional<ov::kernels::GroupStat> stat;  // none: the mode
        DoubleColumn values;
        std::vector<double> result;
        std::vector<std::int64_t> modes;
    };
    std::vector<NativeJob> jobs;
    for (std::size_t i = 0; i < n; ++i) {
        py::object name = names[i];
        if (name.equal(impute_by)) continue;
        py::object column = X[name];
        if (auto stat = native_stat(mod, words[i], column))
            jobs.push_back({i, *stat, float_values(column), {}, {}});
    }
    for (std::size_t i = 0; i < n; ++i) {
        py::object name = names[i];
        if (name.equal(impute_by) || !is_word(words[i], "mode")) continue;
        py::object column = X[name];
        if (!py::isinstance(column, series_type)) continue;
        if (!value_codes[i]) value_codes[i] = column_codes(mod, column);
        jobs.push_back({i, std::nullopt, {}, {}, {}});
    }
    // The longest first (medians sort each group's values, modes count), so that no long
    // job starts last.
    auto weight = [](const NativeJob& job) {
        return !job.stat ? 1 : *job.stat == ov::kernels::GroupStat::Median ? 0 : 2;
    };
    std::stable_sort(jobs.begin(), jobs.end(),
                     [&](const NativeJob& a, const NativeJob& b) { return weight(a) < weight(b); });
    // Per column, its values in the groups' order.
    std::vector<std::optional<py::object>> native(n);
    if (!jobs.empty()) {
        std::span<const std::int64_t> group_of = codes();
        {
            py::gil_scoped_release release;
            ov::kernels::run_side_by_side(jobs.size(), [&](std::size_t j) {
                NativeJob& job = jobs[j];
                if (job.stat)
                    job.result = ov::kernels::group_stat(group_of, job.values.span(), n_groups, *job.stat);
                else
                    job.modes = ov::kernels::group_modes(group_of, value_codes[job.column]->span(), n_groups);
            });
        }
        for (auto& job : jobs) {
            py::object values = job.stat ? py::object(to_array(job.result))
                                         : mode_values(mod, value_codes[job.column]->uniques, job.modes);
            native[job.column] = round_by_type(values, types[job.column], false);
        }
    }

    py::list columns, per_group;
    for (std::size_t i = 0; i < n; ++i) {
        py::object name = names[i];
        if (name.equal(impute_by)) continue;
        columns.append(name);
        if (native[i]) {
            per_group.append(native[i]->attr("tolist")());
            continue;
        }
        py::object values = statistic_of(i, grouping()[name], false);
        if (values.is_none()) {
            py::list nothing;
            for (std::size_t k = 0; k < n_groups; ++k) nothing.append(py::none());
            per_group.append(nothing);
        } else {
            per_group.append(values.attr("reindex")(keys).attr("tolist")());
        }
    }

    py::dict fill_value;
    if (py::len(columns) > 0) {
        std::vector<py::list> lists;
        for (py::handle values : per_group) lists.push_back(py::reinterpret_borrow<py::list>(values));
        for (std::size_t k = 0; k < n_groups; ++k) {
            py::dict inner;
            for (std::size_t c = 0; c < lists.size(); ++c) inner[columns[c]] = lists[c][k];
            fill_value[key_list[k]] = inner;
        }
    }
    self.attr("config")["fill_value"] = fill_value;
    if (groups && fast_groups) *groups = std::move(*fast_groups);
    return self;
}

// Whether setting cells of the frame's numpy columns writes into their memory and says
// nothing: a frame not taken from another one (pandas warns on those), copy-on-write off.
bool writes_in_place(const Module& mod, py::handle X) {
    if (!py::isinstance(X, mod("pd").attr("DataFrame")) || !py::getattr(X, "_is_copy", py::none()).is_none())
        return false;
    return !truthy(guard([&]() -> py::object { return mod("pd").attr("get_option")("mode.copy_on_write"); },
                         [](const Failure&) -> py::object { return py::bool_(true); }));
}

// The memory of a float64 column of such a frame (see writes_in_place), where setting its
// cells through the frame writes exactly there. Setting cells through the frame would also
// write the whole column back into its block; writing the cells alone spares that.
std::optional<py::array_t<double>> float_cells(py::handle iloc, py::handle position) {
    if (!py::isinstance<py::int_>(position)) return std::nullopt;
    py::object column = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position)];
    if (!is_float64(column)) return std::nullopt;
    py::object values = column.attr("to_numpy")();
    if (!py::isinstance<py::array>(values)) return std::nullopt;
    auto cells = py::reinterpret_borrow<py::array>(values);
    // A view of the frame's block (a copy would have no base), writable, one value per row.
    if (cells.base().is_none() || !cells.writeable() || cells.ndim() != 1 || cells.strides(0) != sizeof(double) ||
        cells.dtype().kind() != 'f' || cells.itemsize() != 8)
        return std::nullopt;
    return py::array_t<double>(py::reinterpret_borrow<py::array_t<double>>(values));
}

py::array_t<std::int64_t> int64_array(const std::vector<std::int64_t>& values) {
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// `fitted_groups`: the group codes that fit read from this very frame, if it just did.
py::object transform(const Module& mod, py::object self, py::object X,
                     std::optional<SortedCodes>* fitted_groups = nullptr) {
    py::object config = self.attr("config");
    if (py::len(config) == 0) raise_not_fitted(kNotFitted);
    // Every column is read: the gaps of each are noted before anything is filled.
    require_unique_columns("FeatureWiseImputation", X);

    // The columns with gaps, noted once before anything is filled. Column by column:
    // a whole-frame mask is far slower on text columns.
    py::object pd = mod("pd");
    py::object frame_columns = X.attr("columns");
    py::object iloc = X.attr("iloc");
    const std::size_t n_columns = py::len(frame_columns);
    // Object columns and the group column are read side by side first.
    py::object impute_by = self.attr("impute_by");
    std::vector<py::object> gaps(n_columns);
    std::vector<std::optional<CodesReader>> objects(n_columns);
    std::optional<CodesReader> group_reader;
    {
        std::vector<CodesReader*> reads;
        std::vector<py::object> others;  // the other columns by position (None for object columns read)
        for (std::size_t p = 0; p < n_columns; ++p) {
            py::object column = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), p)];
            py::object dtype = column.attr("dtype");
            if (py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O' &&
                (objects[p] = CodesReader::start(column))) {
                reads.push_back(&*objects[p]);
                others.push_back(py::none());
            } else {
                others.push_back(column);
            }
        }
        if (!(fitted_groups && *fitted_groups) && has_column(X, impute_by)) {
            py::object group_column = X[impute_by];
            if (py::isinstance(group_column, pd.attr("Series")) && (group_reader = CodesReader::start(group_column)))
                reads.push_back(&*group_reader);
        }
        Background reading([&reads]() { ov::kernels::run_side_by_side(reads.size(), [&](std::size_t j) { reads[j]->read(); }); });
        // Meanwhile the gaps of the other columns.
        for (std::size_t p = 0; p < n_columns; ++p)
            if (!others[p].is_none()) gaps[p] = others[p].attr("isna")();
        reading.wait();
    }
    py::list missing_columns;
    for (std::size_t p = 0; p < n_columns; ++p) {
        if (objects[p]) {
            if (auto text = objects[p]->gaps()) gaps[p] = flags(*text);
            else gaps[p] = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), p)].attr("isna")();
        }
        if (truthy(gaps[p].attr("any")())) missing_columns.append(frame_columns[py::int_(p)]);
    }
    if (py::len(missing_columns) == 0) {
        self.attr("output_schema") = self.attr("input_schema").attr("copy")();
        return X;
    }

    py::object global_config = self.attr("global_config");
    // Filled, the group column is read anew.
    if (fill_group_column(mod, X, impute_by, global_config[impute_by])) {
        group_reader.reset();
        if (fitted_groups) fitted_groups->reset();
    }

    py::dict fill_value = config["fill_value"];
    py::list keys;
    py::list columns;  // the columns of the stored groups, in stored order
    py::dict seen_columns;
    for (auto item : fill_value) {
        keys.append(item.first);
        for (auto inner : py::reinterpret_borrow<py::dict>(item.second))
            if (!seen_columns.contains(inner.first)) {
                seen_columns[inner.first] = py::none();
                columns.append(inner.first);
            }
    }
    const std::size_t n_groups = py::len(keys);
    if (n_groups > 0 && py::len(columns) > 0) {
        // Group value -> slot of its stored values, one hash lookup per row.
        py::object group_column = X[impute_by];
        py::object key_index = pd.attr("Index")(keys, **kwargs({{"tupleize_cols", py::bool_(false)}}));
        // Looked up once per distinct value where the column reads as codes.
        std::optional<SortedCodes> group_codes;
        if (py::isinstance(group_column, pd.attr("Series")) && !truthy(key_index.attr("hasnans")))
            group_codes = fitted_groups && *fitted_groups ? std::move(*fitted_groups)
                          : group_reader                     ? group_reader->finish()
                                                             : sorted_codes(group_column);
        Int64Column library_slots;
        Flags library_missing;
        std::vector<std::uint8_t> missing;
        std::span<const std::int64_t> slots;
        std::span<const std::uint8_t> group_missing;
        if (group_codes) {
            Int64Column slot_of_value = int64s(key_index.attr("get_indexer")(group_codes->uniques));
            {
                py::gil_scoped_release release;
                missing = ov::kernels::missing_flags(group_codes->span());
                ov::kernels::map_codes(group_codes->codes, slot_of_value.span());
            }
            slots = group_codes->span();
            group_missing = missing;
        } else {
            library_slots = int64s(key_index.attr("get_indexer")(group_column));
            library_missing = flags(group_column.attr("isna")());
            slots = library_slots.span();
            group_missing = span_of(library_missing);
        }

        // Per column: slots 0 .. n_groups-1 hold the groups' values, the last one the overall
        // value for rows whose group value is missing. A slot without a value keeps the gaps.
        struct ColumnFill {
            py::object label, position;
            py::list values;
            std::vector<std::uint8_t> present;
            std::optional<Flags> value_missing;  // known before any fill
            ov::kernels::GapFill plan;
        };
        std::vector<ColumnFill> fills;
        for (py::handle column : columns) {
            if (!missing_columns.contains(column)) continue;
            ColumnFill fill;
            fill.label = py::reinterpret_borrow<py::object>(column);
            fills.push_back(std::move(fill));
        }
        for (auto item : fill_value) {
            py::dict inner = py::reinterpret_borrow<py::object>(item.second);
            for (ColumnFill& fill : fills) {
                PyObject* value = PyDict_GetItemWithError(inner.ptr(), fill.label.ptr());
                if (!value && PyErr_Occurred()) throw py::error_already_set();
                fill.values.append(value ? py::reinterpret_borrow<py::object>(value) : py::none());
                fill.present.push_back(value != nullptr);
            }
        }
        for (ColumnFill& fill : fills) {
            py::handle column = fill.label;
            fill.values.append(global_config[column]);
            fill.present.push_back(1);
            py::object slot_values = pd.attr("Series")(fill.values, **kwargs({{"dtype", py::str("object")}}));
            Flags usable = flags(slot_values.attr("notna")());
            for (std::size_t i = 0; i < fill.present.size(); ++i)
                fill.present[i] = fill.present[i] && usable.data()[i];
            fill.position = frame_columns.attr("get_loc")(column);
            if (py::isinstance<py::int_>(fill.position))
                fill.value_missing = flags(gaps[py::cast<std::size_t>(fill.position)]);
        }
        auto plan = [&](ColumnFill& fill) {
            fill.plan = ov::kernels::plan_group_fill(slots, group_missing, span_of(*fill.value_missing),
                                                     fill.present, static_cast<std::int64_t>(n_groups));
        };
        // The columns named once are planned side by side; a label naming several columns is
        // read when its turn comes, after the columns before it are filled.
        {
            std::vector<ColumnFill*> known;
            for (auto& fill : fills)
                if (fill.value_missing) known.push_back(&fill);
            py::gil_scoped_release release;
            ov::kernels::run_side_by_side(known.size(), [&](std::size_t j) { plan(*known[j]); });
        }
        const bool writable = writes_in_place(mod, X);
        for (std::size_t c = 0; c < fills.size(); ++c) {
            ColumnFill& fill = fills[c];
            if (!fill.value_missing) {
                fill.value_missing = flags(X[fill.label].attr("isna")());
                py::gil_scoped_release release;
                plan(fill);
            }
            if (fill.plan.rows.empty()) continue;
            py::object slot_values = pd.attr("Series")(fill.values);
            if (is_float64(slot_values) && writable) {
                if (auto cells = float_cells(iloc, fill.position)) {
                    auto source = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
                        slot_values.attr("to_numpy")());
                    const double* from = source.data();
                    double* to = cells->mutable_data();
                    const std::vector<std::int64_t>& rows = fill.plan.rows;
                    const std::vector<std::int64_t>& slots_of_rows = fill.plan.slots;
                    py::gil_scoped_release release;
                    for (std::size_t k = 0; k < rows.size(); ++k) to[rows[k]] = from[slots_of_rows[k]];
                    continue;
                }
            }
            py::object taken = slot_values.attr("take")(int64_array(fill.plan.slots));
            iloc[py::make_tuple(int64_array(fill.plan.rows), fill.position)] = taken.attr("to_numpy")();
        }
    }
    self.attr("output_schema") = self.attr("input_schema").attr("copy")();
    return X;
}

void define_feature_wise_imputation(const Module& mod) {
    py::object base = import("sklearn.base");
    ClassBuilder cls(mod, "FeatureWiseImputation",
                     {base.attr("BaseEstimator"), base.attr("TransformerMixin")},
                     "Fills missing values with statistics of each row's group.");
    cls.def("__init__", {arg("self"), arg("logger"), arg("strategies"), arg("impute_by")},
            [](Call& c) -> py::object {
                py::object self = c.self();
                self.attr("logger") = c["logger"];
                self.attr("strategies") = c["strategies"];
                self.attr("impute_by") = c["impute_by"];
                self.attr("config") = py::dict();
                self.attr("input_schema") = py::dict();
                self.attr("output_schema") = py::dict();
                self.attr("global_config") = py::dict();
                return py::none();
            });
    cls.def("_compute",
            {arg("self"), arg("strategy"), arg("srs_grp"), arg("dtype"),
             arg("overall_aggregation", py::bool_(false))},
            [mod](Call& c) -> py::object {
                return compute(mod, c["strategy"], c["srs_grp"], c["dtype"],
                               truthy(c["overall_aggregation"]));
            },
            "The statistic of one column, overall or per group, rounded by its type word.");
    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none())},
            [mod](Call& c) -> py::object { return fit(mod, c.self(), c["X"]); });
    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())},
            [mod](Call& c) -> py::object { return transform(mod, c.self(), c["X"]); });
    cls.def("fit_transform", {arg("self"), arg("X"), arg("y", py::none()), varkw("fit_params")},
            [mod](Call& c) -> py::object {
                py::object self = c.self();
                py::dict params = c.varkw();
                if (!py::type::of(self).is(mod("FeatureWiseImputation")) || py::len(params) > 0) {
                    // A subclass's own steps, or parameters for fit: fit, then transform.
                    py::object fitted = c["y"].is_none() ? self.attr("fit")(c["X"], **params)
                                                         : self.attr("fit")(c["X"], c["y"], **params);
                    return fitted.attr("transform")(c["X"]);
                }
                // The group codes fit reads serve transform too.
                std::optional<SortedCodes> groups;
                fit(mod, self, c["X"], &groups);
                return transform(mod, self, c["X"], &groups);
            });
    cls.build();
}

}  // namespace

PYBIND11_MODULE(column_fill, m) {
    init(m);
    Module mod(m);
    mod.import("pd", "pandas");
    mod.import("np", "numpy");
    define_feature_wise_imputation(mod);
}
