// Fitting the encoder groups: settles the columns of each method from the frame and its
// schema, turns a text or multi-label target into class codes and fits one encoder per group.
#include "level_coding_internal.hpp"

#include "kernels/marked_names.hpp"
#include "pyhost/quoting.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace level_coding {

using namespace pybind11::literals;

namespace {

// One label per row of a multi-label target: the names of the columns whose value equals
// true (a numeric 1 does), in column order, joined with ",".
py::list multi_label_rows(py::handle y) {
    py::object marked = y.attr("eq")(true).attr("to_numpy")("dtype"_a = builtin("bool"),
                                                            "na_value"_a = false);
    py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast> marks(marked);
    std::vector<std::string> names;
    for (py::handle column : y.attr("columns")) names.push_back(pyhost::str(column));
    const auto n_rows = static_cast<std::size_t>(py::len(y));
    std::vector<std::string> labels;
    {
        py::gil_scoped_release unlocked;
        labels = ov::kernels::join_marked_names(
            {marks.data(), static_cast<std::size_t>(marks.size())}, n_rows, names, ",");
    }
    py::list out;
    for (const auto& label : labels) out.append(py::str(label));
    return out;
}

}  // namespace

py::object fit(const Module& mod, Call& c) {
    py::object self = c["self"];
    py::object X = c["X"];
    py::object y = c["y"];
    // Every column is read: the schema of the whole frame picks the categorical ones.
    pyhost::require_unique_columns("CategoricalEncoderTransformer", X);

    // Schema of the frame as the core library sees it.
    py::object pair = mod("DataFrameSchema")(self.attr("logger"))
                          .attr("get_formatted_data_and_schema")(X);
    py::object schema = pair[py::int_(0)];
    self.attr("input_schema") = schema;

    // Date columns become text, in the caller's frame.
    py::object is_date = schema["dataType"].attr("eq")("Datetime");
    py::object loc = schema.attr("loc");
    py::list date_columns = loc[py::make_tuple(is_date, "colName")].attr("tolist")();
    for (py::handle column : date_columns) X[column] = X[column].attr("astype")(builtin("str"));

    // Dates and every configured column count as categorical.
    loc[py::make_tuple(is_date, "dataType")] = "Categorical";
    py::object input_feature = self.attr("input_feature");
    loc[py::make_tuple(schema["colName"].attr("isin")(input_feature), "dataType")] = "Categorical";
    py::object is_categorical = schema["dataType"].attr("eq")("Categorical");
    py::list categorical = loc[py::make_tuple(is_categorical, "colName")].attr("tolist")();
    self.attr("input_features_from_pipeline") = categorical;

    // Configured columns that the frame lacks leave their groups.
    py::object cat_obj_ui = self.attr("cat_obj_ui");
    py::object frame_columns = X.attr("columns");
    py::set absent;
    for (py::handle columns : cat_obj_ui.attr("values")())
        for (py::handle column : columns)
            if (!frame_columns.attr("__contains__")(column).cast<bool>()) absent.add(column);
    for (py::handle key : py::list(cat_obj_ui.attr("keys")())) {
        py::list kept;
        for (py::handle column : cat_obj_ui[key])
            if (!absent.contains(column)) kept.append(column);
        cat_obj_ui[key] = kept;
    }

    // Groups left without columns vanish.
    py::dict groups;
    for (auto item : cat_obj_ui.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (py::len(kv[1]) != 0) groups[kv[0]] = kv[1];
    }
    self.attr("cat_obj_ui") = groups;

    // Categorical columns that no group names join the group "binary".
    for (py::handle column : categorical) {
        if (input_feature.attr("__contains__")(column).cast<bool>()) continue;
        if (groups.contains("binary")) {
            py::list extended(groups["binary"]);  // a list of our own, not the caller's
            extended.append(column);
            groups["binary"] = extended;
        } else {
            py::list created;
            created.append(column);
            groups["binary"] = created;
        }
    }
    for (py::handle key : py::list(groups.attr("keys")())) groups[key] = distinct(groups[key]);

    // A text target or a multi-label frame becomes class codes.
    if (!y.is_none()) {
        py::object pd = mod("pd");
        if (py::isinstance(y, pd.attr("Series")) &&
            equal(y.attr("dtype"), mod("np").attr("dtype")("O"))) {
            py::object encoder = mod("LabelEncoder")();
            self.attr("target_encoder") = encoder;
            y = encoder.attr("fit_transform")(y);
        } else if (py::isinstance(y, pd.attr("DataFrame"))) {
            py::list labels = multi_label_rows(y);
            py::object encoder = mod("LabelEncoder")();
            self.attr("target_encoder") = encoder;
            y = encoder.attr("fit_transform")(labels);
        }
    }

    self.attr("_get_encoder_obj_mapping")(groups.attr("copy")(), X, y);
    return self;
}

py::object fit_transform(const Module&, Call& c) {
    py::object self = c["self"];
    py::object X = c["X"];
    self.attr("fit")("X"_a = X.attr("copy")(), "y"_a = c["y"]);
    return self.attr("transform")("X"_a = X.attr("copy")(), "y"_a = c["y"]);
}

py::object get_encoder_obj_mapping(const Module&, Call& c) {
    py::object self = c["self"];
    py::object X = c["X"];
    py::object y = c["y"];
    // Instances stored before series ids existed have no such attribute.
    if (!py::hasattr(self, "timeseries_ids")) self.attr("timeseries_ids") = py::none();
    py::dict fitted;
    self.attr("categorical_encoder_object") = fitted;
    py::object series_ids = self.attr("timeseries_ids");
    const bool drop_series_ids = !series_ids.is_none() && !is_text(series_ids, "none");

    for (auto item : c["cat_obj_ui"].attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        py::object key = kv[0];
        py::list features = distinct(kv[1]);
        if (drop_series_ids)
            for (py::handle id : series_ids)
                if (features.attr("__contains__")(id).cast<bool>()) features.attr("remove")(id);
        py::object encoder = self.attr("_generate_encoder")(key, features);
        if (py::len(features) > 0 && py::len(X) == 0) {
            std::string names;
            for (py::handle f : features) names += (names.empty() ? "" : ", ") + pyhost::quote_repr(f);
            throw py::value_error("CategoricalEncoderTransformer: the " + pyhost::quote_repr(key) +
                                  " encoding of the column" + (py::len(features) > 1 ? "s " : " ") + names +
                                  " cannot be fitted on a frame without rows: there are no categories to learn");
        }
        encoder.attr("fit")(X[features], y);
        py::dict entry;
        entry["featureNames"] = features;
        entry["taskType"] = key;
        entry["encoder_object"] = encoder;
        fitted[key] = entry;
    }
    return py::none();
}

}  // namespace level_coding
