// Multi-series tasks: wrapping a step for fitting per series, and one series' rows.
#include "flow_aids_internal.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace flow_aids {

py::object groupwise_validation(const Module& mod, Call& c) {
    py::object ids = c["timeseries_ids"], step = c["transformer_class"];
    if (!truthy(ids)) return step;
    return mod("GroupWiseTransformer")(**kwargs({{"timeseries_ids", ids}, {"transformer_class", step}}));
}

py::object get_sliced_multi_index_df(const Module& mod, Call& c) {
    py::object frame = c["data_frame"], key = c["index_grp"], level = c["ignore_level"];
    const bool move_level = py::isinstance<py::int_>(level);
    if (move_level) frame = frame.attr("reset_index")(**kwargs({{"level", level}}));
    py::object rows = frame.attr("loc")[key];
    if (!move_level) return rows;
    // A series of one row comes back from the label lookup as a row, not a frame: select
    // it by a list of the one key instead.
    if (!py::isinstance(rows, mod("pd").attr("DataFrame"))) {
        py::list keys;
        keys.append(key);
        rows = frame.attr("loc")[keys];
    }
    return rows.attr("set_index")(rows.attr("columns")[py::int_(0)]);
}

}  // namespace flow_aids
