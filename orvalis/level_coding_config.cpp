// Construction of the categorical encoder, its encoder factory and the class names.
#include "level_coding_internal.hpp"
#include "pyhost/quoting.hpp"

#include <string>

namespace level_coding {

using namespace pybind11::literals;

namespace {

// The entries of `ordinal_mapping` for the columns of one group, as a deep copy: the
// ordinal encoder of category_encoders 2.7 rewrites the entries it is given (each
// `mapping` becomes a Series, `data_type` is added) and fails on an entry for a column
// that its frame lacks. Entries without a readable `col` are left for the encoder's own
// check of the mapping.
py::object group_mapping(const Module& mod, py::handle ordinal_mapping, py::handle features) {
    if (!py::isinstance<py::list>(ordinal_mapping))
        return mod("copy").attr("deepcopy")(ordinal_mapping);
    py::list kept;
    for (py::handle entry : ordinal_mapping) {
        if (py::isinstance<py::dict>(entry) && entry.attr("__contains__")("col").cast<bool>() &&
            !features.attr("__contains__")(entry["col"]).cast<bool>())
            continue;
        kept.append(entry);
    }
    return mod("copy").attr("deepcopy")(kept);
}

}  // namespace

void derive(py::handle self) {
    py::list input_feature;
    for (py::handle columns : self.attr("cat_obj_ui").attr("values")())
        input_feature.attr("extend")(columns);
    self.attr("input_feature") = input_feature;
}

py::object construct(const Module&, Call& c) {
    py::object self = c["self"];
    py::object cat_obj_ui = c["cat_obj_ui"];
    self.attr("logger") = c["logger"];
    self.attr("input_schema") = py::list();
    self.attr("output_schema") = py::list();
    self.attr("cat_obj_ui") = cat_obj_ui;
    self.attr("task_type") = py::list();
    derive(self);
    self.attr("input_features_from_pipeline") = py::list();
    self.attr("categorical_encoder_object") = py::dict();
    self.attr("mapped_method_feature") = py::list();
    self.attr("target_encoder") = py::none();
    self.attr("ordinal_mapping") = c["ordinal_mapping"];
    self.attr("timeseries_ids") = c["timeseries_ids"];
    return py::none();
}

py::object generate_encoder(const Module& mod, Call& c) {
    py::object self = c["self"];
    py::object task_type = c["task_type"];
    py::object features = c["features"];
    const std::string method = py::cast<std::string>(task_type.attr("lower")());

    py::object encoder;
    if (method == "binary") {
        encoder = pyhost::import("category_encoders.binary")
                      .attr("BinaryEncoder")("cols"_a = features);
    } else if (method == "onehot") {
        encoder = pyhost::import("category_encoders.one_hot")
                      .attr("OneHotEncoder")("cols"_a = features, "use_cat_names"_a = true);
    } else if (method == "hashing") {
        encoder = mod("hashing").attr("HashingEncoder")("cols"_a = features, "n_components"_a = 4,
                                                        "max_process"_a = 1);
    } else if (method == "target") {
        encoder = pyhost::import("category_encoders.target_encoder")
                      .attr("TargetEncoder")("cols"_a = features);
    } else if (method == "leave") {
        encoder = pyhost::import("category_encoders.leave_one_out")
                      .attr("LeaveOneOutEncoder")("cols"_a = features);
    } else if (method == "ordinal") {
        py::object mapping = group_mapping(mod, self.attr("ordinal_mapping"), features);
        encoder = mod("ordinal").attr("OrdinalEncoder")("cols"_a = features, "mapping"_a = mapping);
    } else {
        pyhost::raise(PyExc_ValueError,
                      "Unknown encoding method " + pyhost::quote_repr(task_type) +
                          "; expected one of binary, onehot, hashing, target, leave, ordinal "
                          "(in any case).");
    }
    if (py::hasattr(encoder, "drop_invariant")) encoder.attr("drop_invariant") = false;
    return encoder;
}

py::object get_class_names(const Module&, Call& c) {
    py::object self = c["self"];
    py::object X = c["X"];
    py::dict names;
    for (py::handle column : self.attr("input_feature"))
        names[column] = builtin("sorted")(X[column].attr("unique")());
    return names;
}

}  // namespace level_coding
