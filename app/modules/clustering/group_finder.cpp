// Labels the rows of a frame with their clusters according to a stored clustering model.
#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

// The message serves both failure paths: an exception raised by the read, and a read that answers
// with None or a message text.
constexpr const char* kLoadFailure = "PerformPrediction: Exception while loading model - {}";

py::object cluster_prediction(const Module& mod, Call& c) {
    py::object algo = c["algo"], predict_data = c["predict_data"], model_path = c["model_path"];
    py::object logger = mod("logger");

    // guard runs the read. On an exception it logs the formatted message and yields an empty
    // (null) object. The next check tells that empty object apart from a read that returned Python
    // None.
    py::object model = guard(
        [&]() -> py::object { return mod("read_object")(model_path); },
        [&](const Failure& f) -> py::object {
            log_exception(logger, pyhost::str(py::str(kLoadFailure).attr("format")(f.brief())), f);
            return py::object();
        });
    if (!model) return py::none();
    // A read that fails answers with a message text or None instead of raising.
    if (model.is_none() || py::isinstance<py::str>(model)) {
        py::object reason = model.is_none()
                                ? py::str("no model could be read from {}").attr("format")(model_path)
                                : model;
        logger.attr("error")(py::str(kLoadFailure).attr("format")(reason));
        return py::none();
    }

    // The model gets a deep copy of the rows. The labels are then inserted into the caller's own
    // frame, so predict_data gains the "clusters" column in place as well as in the returned copy.
    py::dict deep;
    deep["deep"] = true;
    py::object rows = predict_data.attr("copy")(**deep);
    // Only "kmeans", in any case, uses the stored model's predict. Any other algo, such as
    // "DBSCAN", refits the model to these rows with fit_predict.
    py::object labels = algo.attr("lower")().equal(py::str("kmeans"))
                            ? model.attr("predict")(rows)
                            : model.attr("fit_predict")(rows);
    predict_data.attr("insert")(0, "clusters", labels);
    logger.attr("info")("Inserted clusters into Prediction file");

    // Only a model path ending in ".sav" gets named labels: -1 becomes "outlier" and 2 becomes
    // "cluster_2". Other paths keep the raw numbers.
    if (model_path.attr("endswith")(".sav").cast<bool>()) {
        py::object column = predict_data[py::str("clusters")];
        py::dict names;
        for (py::handle value : column.attr("unique")()) {
            names[value] = value.equal(py::int_(-1)) ? py::str("outlier")
                                                     : py::str("cluster_%s").attr("__mod__")(value);
        }
        predict_data[py::str("clusters")] = column.attr("map")(names);
    }
    return predict_data.attr("copy")();
}

}  // namespace

PYBIND11_MODULE(group_finder, m) {
    init(m);
    Module mod(m);
    mod.import("pd", "pandas");
    mod.import_from("logger", "modules.logger.logger", "logger");
    mod.import_from("read_object", "modules.readwritedata.artifact_io", "read_object");
    mod.def("cluster_prediction", {arg("algo"), arg("predict_data"), arg("model_path")},
            [mod](Call& c) { return cluster_prediction(mod, c); },
            "The frame with the cluster of each row as a new first column \"clusters\", or None "
            "when the model cannot be read.");
}
