// The group-wise transformer: one deep copy of a template step per series of a frame that
// holds several series, each fitted and applied on its own series' rows.
#include "pyhost/pyhost.hpp"
#include "pyhost/quoting.hpp"
#include "pyhost/column_checks.hpp"
#include "pyhost/estimators.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

// The ids count as columns when every one of them is a column label of X.
bool ids_are_columns(py::handle self, py::handle X) {
    py::object ids = self.attr("timeseries_ids");
    return py::len(X.attr("columns").attr("intersection")(ids)) == py::len(ids);
}

// The series' copies read the other columns and check them themselves.
void require_unique_ids(py::handle self, py::handle X) {
    require_unique_columns("GroupWiseTransformer", X, self.attr("timeseries_ids"));
}

// The fitted copy of one series; a series that fit never met is named with the ones it did.
py::object copy_of(py::handle copies, py::handle key) {
    if (copies.attr("__contains__")(key).cast<bool>()) return copies[key];
    std::string text = "GroupWiseTransformer: the series " + pyhost::quote_repr(key) + " was not met at fit, so ";
    if (py::len(copies) == 0) {
        text += "there is no fitted copy for it: the step holds no series yet; fit it first";
    } else {
        text += "there is no fitted copy for it; the step knows the series ";
        const std::size_t shown = 10, total = py::len(copies);
        std::size_t k = 0;
        for (py::handle known : copies) {
            if (k == shown) break;
            text += (k++ == 0 ? "" : ", ") + pyhost::quote_repr(known);
        }
        if (total > shown) text += " and " + std::to_string(total - shown) + " more";
    }
    raise(PyExc_KeyError, text);
}

// The group-by of X by series: by the id columns when they all stand among the columns,
// otherwise by index levels 1..n. Groups come in ascending key order; rows whose key has a
// missing value belong to no group.
py::object by_series(py::handle self, py::handle X, bool by_columns) {
    if (by_columns) {
        py::object ids = self.attr("timeseries_ids");
        // One id is passed as the bare label: its groups are keyed by the value itself, not
        // by a one-element tuple.
        py::object by = py::len(ids) == 1 ? py::object(ids[py::int_(0)]) : ids;
        return X.attr("groupby")(by);
    }
    py::dict kw;
    kw["level"] = self.attr("timeseries_id_levels");
    return X.attr("groupby")(**kw);
}

// Applies `method` of each series' fitted copy to that series' rows and stacks the pieces
// in group order; a piece that is not a frame is made one with the group's row labels.
py::object apply_by_series(const Module& mod, py::handle self, py::handle grouped, const char* method) {
    py::object frame_type = mod("pd").attr("DataFrame");
    py::object copies = self.attr("_transformer_dict");
    py::list pieces;
    for (py::handle item : grouped) {
        py::object key = item[py::int_(0)];
        py::object group = item[py::int_(1)];
        py::object result = copy_of(copies, key).attr(method)(group);
        if (!py::isinstance(result, frame_type)) {
            py::dict kw;
            kw["index"] = group.attr("index");
            result = frame_type(result, **kw);
        }
        pieces.append(result);
    }
    return mod("pd").attr("concat")(pieces);
}

// The index levels 1 to n of the n series ids, the levels grouped by when the ids are not
// columns.
void derive(py::handle self) {
    py::list levels;
    const size_t n = py::len(self.attr("timeseries_ids"));
    for (size_t level = 1; level <= n; ++level) levels.append(py::int_(level));
    self.attr("timeseries_id_levels") = levels;
}

void define_group_wise_transformer(const Module& mod) {
    py::object base = import("sklearn.base");
    ClassBuilder cls(mod, "GroupWiseTransformer", {base.attr("BaseEstimator"), base.attr("TransformerMixin")},
                     "Fits one deep copy of `transformer_class` per series (the values of "
                     "`timeseries_ids`) and applies each series' copy to that series' rows.");

    cls.def("__init__", {arg("self"), arg("timeseries_ids", py::none()), arg("transformer_class", py::none())},
            [](Call& c) -> py::object {
                py::object self = c.self();
                self.attr("transformer_class") = c["transformer_class"];
                self.attr("timeseries_ids") = c["timeseries_ids"];
                self.attr("_transformer_dict") = py::dict();
                derive(self);
                return py::none();
            });
    def_set_params(cls, {"timeseries_ids"}, derive);

    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none())}, [mod](Call& c) -> py::object {
        py::object self = c.self();
        py::object X = c["X"];
        require_unique_ids(self, X);
        py::object deepcopy = mod("deepcopy");
        py::object copies = self.attr("_transformer_dict");
        for (py::handle item : by_series(self, X, ids_are_columns(self, X))) {
            py::object group = item[py::int_(1)];
            // The copy is stored before it is fitted.
            py::object copy = deepcopy(self.attr("transformer_class"));
            copies[item[py::int_(0)]] = copy;
            if (ids_are_columns(self, group)) {
                py::dict kw;
                kw["axis"] = 1;
                kw["inplace"] = true;
                group.attr("drop")(self.attr("timeseries_ids"), **kw);
            }
            copy.attr("fit")(group);
        }
        return self;
    });

    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())}, [mod](Call& c) -> py::object {
        py::object self = c.self();
        py::object X = c["X"];
        require_unique_ids(self, X);
        return apply_by_series(mod, self, by_series(self, X, ids_are_columns(self, X)), "transform");
    });

    cls.def("inverse_transform", {arg("self"), arg("X"), arg("y", py::none())}, [mod](Call& c) -> py::object {
        py::object self = c.self();
        py::object X = c["X"];
        require_unique_ids(self, X);
        if (ids_are_columns(self, X)) {
            // The ids become the last index levels, after the frame's own level(s).
            py::dict kw;
            kw["append"] = true;
            X = X.attr("set_index")(self.attr("timeseries_ids"), **kw);
        }
        return apply_by_series(mod, self, by_series(self, X, false), "inverse_transform");
    });

    cls.build();
}

}  // namespace

PYBIND11_MODULE(segment_apply, m) {
    init(m);
    Module mod(m);
    mod.import("pd", "pandas");
    mod.import_from("deepcopy", "copy", "deepcopy");
    define_group_wise_transformer(mod);
}
