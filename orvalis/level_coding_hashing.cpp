// The hashing-encoder fit that level_coding installs for the whole process.
//
// category_encoders 2.7 fits through BaseEncoder.fit and reads its fitted state under
// other names than this fit keeps: the output names as the array `feature_names_out_`
// (read by get_feature_names / get_feature_names_out) and the dropped columns as
// `invariant_cols` (dropped by transform). This fit keeps `feature_names` and `drop_cols`
// and writes the same values under the library's names, so the library's own transform
// and name queries agree with it.
#include "level_coding_internal.hpp"

namespace level_coding {

using namespace pybind11::literals;

namespace {

// Output columns whose sample variance is at most this are invariant.
constexpr double kInvarianceThreshold = 0.0001;

}  // namespace

py::object hashing_fit(const Module& mod, Call& c) {
    py::object self = c["self"];
    py::object util = mod("util");

    py::object X = util.attr("convert_input")(c["X"]);
    self.attr("_dim") = X.attr("shape")[py::int_(1)];
    py::list input_names = X.attr("columns").attr("tolist")();
    self.attr("feature_names_in_") = input_names;
    self.attr("n_features_in_") = py::len(input_names);

    py::object cols = self.attr("cols");
    if (cols.is_none())
        cols = util.attr("get_categorical_cols")(X);  // the 2.7 name of get_obj_cols
    else
        cols = util.attr("convert_cols_to_list")(cols);
    if (!py::isinstance<py::list>(cols)) cols = py::list(cols);
    self.attr("cols") = cols;

    const bool drop_invariant = py::bool_(self.attr("drop_invariant"));
    py::object hashed;
    if (greater(self.attr("max_process"), py::int_(1))) {
        // The library's transform drops `invariant_cols`; a new fit judges every column anew.
        if (drop_invariant) self.attr("invariant_cols") = py::list();
        hashed = self.attr("transform")(X, "override_return_df"_a = true);
    } else {
        hashed = self.attr("_transform")(X, "override_return_df"_a = true);
    }

    py::list names = hashed.attr("columns").attr("tolist")();
    self.attr("feature_names") = names;
    py::object np = mod("np");
    if (!drop_invariant) {
        self.attr("feature_names_out_") = np.attr("array")(names, "dtype"_a = builtin("object"));
        return self;
    }

    py::list drop_cols;
    self.attr("drop_cols") = drop_cols;
    py::object generated = util.attr("get_generated_cols")(X, hashed, cols);
    for (py::handle column : generated) {
        // pandas' var: divisor n - 1 over the non-missing values, NaN below two values
        // (NaN compares false, so such a column is kept).
        double variance = py::cast<double>(hashed[column].attr("var")());
        if (variance <= kInvarianceThreshold) drop_cols.append(column);
    }

    for (py::handle column : drop_cols) {
        try {
            names.attr("remove")(column);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            if (greater(self.attr("verbose"), py::int_(0)))
                builtin("print")(py::str("Could not remove column from feature names."
                                         "Not found in generated cols.\n{}")
                                     .attr("format")(e.value()));
            break;
        }
    }
    self.attr("feature_names_out_") = np.attr("array")(names, "dtype"_a = builtin("object"));
    self.attr("invariant_cols") = py::list(drop_cols);
    return self;
}

}  // namespace level_coding
