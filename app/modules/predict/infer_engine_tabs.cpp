// The rows, targets and predictions of one data tab, and date columns re-formatted by
// their recorded date format.
#include "infer_engine_internal.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace infer_engine {

// Picks a tab's rows and targets from the transformed data and predicts on them. Without an
// index_dict, copies of the training rows are used. The "train" tab uses the training frames
// themselves. Any other tab takes, by label, the rows of x_rest and y_rest listed under its key.
py::object get_tab_wise_utilities(const Module&, Call& c) {
    require_text_or_none(c["tab_name"], "tab_name");
    require_text_or_none(c["model_path"], "model_path");
    py::object transformed = c["transformed_data"];
    py::object index_dict = c["index_dict"];
    // A tab name such as "development_set" becomes the key "dev_set".
    py::object key = c["tab_name"].attr("replace")("development", "dev");
    py::object rows, targets;
    if (index_dict.is_none()) {
        rows = transformed["x_train"].attr("copy")();
        targets = transformed["y_train"].attr("copy")();
    } else if (key.equal(py::str("train"))) {
        rows = transformed["x_train"];
        targets = transformed["y_train"];
    } else {
        py::object labels = index_dict[key];
        rows = transformed["x_rest"].attr("loc")[labels];
        targets = transformed["y_rest"].attr("loc")[labels];
    }
    // Prediction sees the columns in ascending order of name, but the returned rows keep their own
    // column order.
    py::object result = c.self().attr("predict")(
        py::arg("dataFrame") = rows.attr("sort_index")(py::arg("axis") = 1), py::arg("model_path") = c["model_path"],
        py::arg("class_names") = c["class_names"], py::arg("is_multilabel") = c["is_multi_label"]);
    return py::make_tuple(rows, targets, result);
}

// Writes into the given frame and returns that same frame.
py::object handle_date_format(const Module& mod, Call& c) {
    py::object frame = c["data_frame"];
    py::object independent = c["independent_variables"];
    py::object source = c["source"];
    py::object to_datetime = mod("pd").attr("to_datetime");
    for (py::handle entry : c["eda_summary"]) {
        py::object format = entry.attr("get")("dateFormat", "");
        // Entries without a recorded format are skipped.
        if (py::len(format) == 0) continue;
        py::object type_word = entry["dataType"];
        if (!type_word.equal(py::str("Datetime"))) continue;
        py::object column = entry["colName"];
        // An empty or None list of independent variables checks no column against it.
        if (!independent.is_none() && truthy(independent) && !independent.contains(column)) continue;
        if (!frame.attr("columns").contains(column)) continue;
        frame[column] = to_datetime(frame[column]);
        // Parses the column and writes it back as text in the recorded format.
        frame[column] = frame[column].attr("dt").attr("strftime")(format);
        // Typed-in rows end as dates again, read with the format they were written in; no
        // source is taken as typed in.
        if (source.is_none() || source.attr("lower")().equal(py::str("keyboard")))
            frame[column] = to_datetime(frame[column], py::arg("format") = format);
    }
    return frame;
}

}  // namespace infer_engine
