// Encoding with the fitted groups and naming the generated columns.
#include "level_coding_internal.hpp"

#include <string>

namespace level_coding {

using namespace pybind11::literals;

namespace {

// The encoder's own one-hot or binary name (source, "_", part) with its last "_" made "___".
std::string derived_name(const std::string& label) {
    const auto at = label.rfind('_');
    if (at == std::string::npos) return "___" + label;
    return label.substr(0, at) + "___" + label.substr(at + 1);
}

// Fitting saw date columns as text; give the encoders the same text form of them.
void dates_to_text(const Module& mod, py::object& group) {
    py::object is_date = mod("pd").attr("api").attr("types").attr("is_datetime64_any_dtype");
    for (py::handle column : py::list(group.attr("columns")))
        if (is_date(group[column]).cast<bool>())
            group[column] = group[column].attr("astype")(builtin("str"));
}

}  // namespace

py::object transform(const Module& mod, Call& c) {
    py::object self = c["self"];
    py::object X = c["X"];
    py::list pieces;
    py::list removed;
    // Every column is read: the encoded ones, and the whole output for its schema.
    pyhost::require_unique_columns("CategoricalEncoderTransformer", X);
    self.attr("mapped_method_feature") = py::list();

    for (auto item : self.attr("categorical_encoder_object").attr("items")()) {
        py::object entry = py::reinterpret_borrow<py::tuple>(item)[1];
        py::object features = entry["featureNames"];
        removed.attr("extend")(features);
        py::object group = X[features].attr("copy")();
        dates_to_text(mod, group);
        pieces.append(
            self.attr("_encoded_df")(group, entry["taskType"], entry["encoder_object"]));
    }

    py::list parts;
    parts.append(X.attr("drop")("columns"_a = distinct(removed)));
    for (py::handle piece : pieces) parts.append(piece);
    py::object output = mod("pd").attr("concat")(parts, "axis"_a = 1);
    self.attr("output_schema") =
        mod("DataFrameSchema").attr("get_output_schema")(output.attr("copy")());
    return output;
}

py::object encoded_df(const Module&, Call& c) {
    py::object self = c["self"];
    py::object X = c["X"];
    py::object task_type = c["task_type"];
    py::object encoder = c["encoder_obj"];
    const std::string method = py::cast<std::string>(task_type.attr("lower")());

    py::object encoded = method == "hashing" ? encoder.attr("_transform")(X)
                                             : encoder.attr("transform")(X);
    // get_feature_names_out: category_encoders 2.7's name of get_feature_names, which it
    // keeps only as a deprecated alias.
    py::list encoder_names = encoder.attr("get_feature_names_out")().attr("tolist")();

    py::list names;
    if (method == "ordinal") {
        names = encoder_names;
    } else if (method == "onehot" || method == "binary") {
        for (py::handle label : encoded.attr("columns"))
            names.append(py::str(derived_name(pyhost::str(label))));
    } else {
        std::string prefix = method + "_";
        bool first = true;
        for (py::handle column : X.attr("columns")) {
            if (!first) prefix += "_";
            prefix += pyhost::str(column);
            first = false;
        }
        prefix += "_";
        for (size_t k = 0; k < py::len(encoder_names); ++k)
            names.append(py::str(prefix + std::to_string(k)));
    }
    encoded.attr("columns") = names;

    py::dict record;
    record["encoding_method"] = task_type;
    record["features"] = X.attr("columns").attr("tolist")();
    record["encoded_features"] = names;
    self.attr("mapped_method_feature").attr("append")(record);

    encoded.attr("index") = X.attr("index");
    return encoded.attr("copy")();
}

}  // namespace level_coding
