// Predicting prepared rows with a Keras network, the GPU pipeline, a GPU model or a fitted
// estimator, with class probabilities; moving frames into and out of GPU form.
#include "infer_engine_internal.hpp"

#include "pyhost/task_rows.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace infer_engine {

namespace {

// For a multi-label task, one 0/1 mark per output of a network: output >= 0.5.
py::object network_marks(const Module& mod, py::handle outputs) {
    // Each output is thresholded on its own, so [0.7, 0.2] gives [1, 0].
    return mod("np").attr("asarray")(outputs).attr("__ge__")(0.5).attr("astype")("int64");
}

// Class positions to the sorted class names, as a list of labels.
py::object class_labels(const Module& mod, py::handle positions, py::handle class_names) {
    py::object np = mod("np");
    // An object array holds the names as given; indexing it with an int64 array below then picks
    // one name per position.
    py::object names = np.attr("empty")(py::len(class_names), py::arg("dtype") = "object");
    py::list sorted = sorted_list(class_names);
    for (size_t i = 0; i < sorted.size(); ++i) names[py::int_(i)] = sorted[i];
    py::object flat = np.attr("asarray")(positions).attr("ravel")().attr("astype")("int64");
    // Positions index the sorted names. With names ["dog", "cat"], the sorted array is ["cat",
    // "dog"], so positions [1, 0] give ["dog", "cat"]. A position past the end raises IndexError.
    return names[flat].attr("tolist")();
}

// A list of per-output arrays (multi-output classifiers) as one row per input row and one
// column per output: the second column of each two-column array.
py::object stack_outputs(const Module& mod, py::handle outputs, py::handle frame) {
    py::object np = mod("np");
    py::list flat;
    for (py::handle item : outputs) {
        py::object x = np.attr("asarray")(item);
        // A two-column array gives its second column, and anything else is flattened whole. The
        // result is one 1-D vector per output.
        bool wide = py::cast<int>(x.attr("ndim")) > 1 && py::cast<int>(x.attr("shape")[py::int_(1)]) > 1;
        flat.append(wide ? x[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1)].attr("ravel")()
                         : x.attr("ravel")());
    }
    py::object stacked = np.attr("array")(flat);
    py::object shape = stacked.attr("shape");
    py::object last = shape[py::int_(py::len(shape) - 1)];
    // The stack has shape (outputs, rows). When its last axis equals the row count it is
    // transposed: three outputs over four rows go from (3, 4) to (4, 3).
    if (last.equal(py::int_(py::len(frame)))) stacked = stacked.attr("T");
    return stacked;
}

// What a model that is neither a network nor a GPU model predicts from: a model fitted on a
// frame reads its columns by name, any other model the frame's values in column order.
py::object model_input(py::handle model, py::handle frame) {
    py::object named = named_model_input(model, frame);
    return named ? named : py::object(frame.attr("values"));
}

// Class probabilities as a frame, with one prefixed column per sorted class name. predict_proba is
// preferred, a Keras network falls back to predict, and any other model gives None.
py::object probabilities(const Module& mod, py::handle model, py::handle frame, bool keras,
                         py::handle class_names) {
    py::object np = mod("np");
    py::object operation;
    if (py::hasattr(model, "predict_proba"))
        operation = model.attr("predict_proba");
    else if (keras)
        operation = model.attr("predict");
    else
        return py::none();
    py::object output;
    if (keras) {
        // The network reads the frame's values as float64, in the frame's own column order.
        output = operation(frame.attr("values").attr("astype")("float64"), **quiet_for(model));
        py::object out = np.attr("asarray")(output);
        // A single-output network gives p; the two classes are [1 - p, p].
        bool single = py::cast<int>(out.attr("ndim")) == 1 ||
                      (py::cast<int>(out.attr("ndim")) == 2 && py::cast<int>(out.attr("shape")[py::int_(1)]) == 1);
        // Only a two-class task is widened. An output p of 0.8 gives [0.2, 0.8], in sorted class
        // order.
        if (single && py::len(class_names) == 2) {
            py::object p = out.attr("reshape")(-1);
            output = np.attr("column_stack")(py::make_tuple(py::float_(1.0) - p, p));
        }
    } else {
        output = operation(model_input(model, frame), **quiet_for(model));
    }
    if (py::isinstance<py::list>(output)) output = stack_outputs(mod, output, frame);
    py::list names = sorted_list(class_names);
    // The output must have exactly one column per class name, or the DataFrame constructor raises.
    py::object table = mod("pd").attr("DataFrame")(output, py::arg("columns") = names);
    py::list labels;
    // A class "cat" becomes the column "prediction_probability_class__cat".
    for (py::handle name : names) labels.append(py::str(probability_prefix) + py::str(name));
    table.attr("columns") = labels;
    return table;
}

// Whether a dtype is a floating point type narrower than float64 (XGBoost and Keras give
// float32).
bool narrow_float(py::handle dtype) {
    // True for float16 and float32, false for float64 and for every non-float kind.
    return py::str(dtype.attr("kind")).equal(py::str("f")) && py::cast<int>(dtype.attr("itemsize")) < 8;
}

// Rounded to 4 places the way numpy rounds, as float64: a float32 value rounded in float32
// stays the nearest float32 (1.6 would reach the host as 1.600000023841858). Text columns
// of a frame stay as they are.
py::object rounded(const Module& mod, py::handle value) {
    if (value.is_none()) return py::none();
    if (py::isinstance(value, mod("pd").attr("DataFrame"))) {
        py::object frame = py::reinterpret_borrow<py::object>(value);
        // Dtypes are walked by position, and the columns replaced through isetitem by position, so
        // repeated column labels still widen the right column.
        py::list dtypes = builtin("list")(frame.attr("dtypes"));
        bool copied = false;
        for (size_t i = 0; i < dtypes.size(); ++i) {
            if (!py::hasattr(dtypes[i], "kind") || !narrow_float(dtypes[i])) continue;
            // The frame is copied once, on the first narrow column, so the caller's frame is never
            // altered. A frame with no narrow column is rounded without a copy.
            if (!copied) frame = frame.attr("copy")();
            copied = true;
            frame.attr("isetitem")(i, frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                                         py::int_(i))]
                                          .attr("astype")("float64"));
        }
        return frame.attr("round")(4);
    }
    py::object data = py::reinterpret_borrow<py::object>(value);
    // A list or scalar becomes an array first, so it has a dtype to check.
    if (!py::hasattr(data, "dtype")) data = mod("np").attr("asarray")(data);
    if (py::hasattr(data.attr("dtype"), "kind") && narrow_float(data.attr("dtype")))
        data = data.attr("astype")("float64");
    return mod("np").attr("round")(data, 4);
}

// A Series becomes a one-column frame and keeps its index. Anything else is wrapped as a frame
// with the single column "predicted_value".
py::object single_column(const Module& mod, py::handle predictions) {
    py::object pd = mod("pd");
    if (py::isinstance(predictions, pd.attr("Series")))
        return predictions.attr("to_frame")(py::arg("name") = "predicted_value");
    py::list columns;
    columns.append("predicted_value");
    return pd.attr("DataFrame")(predictions, py::arg("columns") = columns);
}

py::object run(const Module& mod, Call& c, py::object model, py::object frame, bool gpu) {
    py::object self = c.self();
    py::object model_path = c["model_path"];
    py::object class_names = c["class_names"];
    bool multilabel = truthy(c["is_multilabel"]);
    // The Keras path is picked by the model path ending in "h5", not by the model's type.
    bool keras = ends_with(model_path, "h5");
    py::object predictions, probs = py::none();
    py::object type_cast = self.attr("type_cast_data");

    py::object algo_type = self.attr("algo_type");
    if (py::isinstance<py::str>(algo_type) && algo_type.equal(py::str("classification"))) {
        // Classification tries these in order: a model with predict_classes, a pipeline with
        // named_steps, a Keras network without predict_proba, a GPU model, then any other fitted
        // model.
        if (py::hasattr(model, "predict_classes")) {
            predictions = model.attr("predict_classes")(mod("K").attr("cast_to_floatx")(frame.attr("values")),
                                                        **quiet_for(model));
            if (!multilabel) predictions = class_labels(mod, predictions, class_names);
        } else if (py::hasattr(model, "named_steps")) {
            // Only the last pipeline step predicts, on the frame moved into GPU form. Its earlier
            // steps are not run here.
            py::object last = builtin("list")(model.attr("named_steps").attr("keys")())[py::int_(-1)];
            frame = type_cast(frame, py::arg("_for") = "prediction");
            predictions = model.attr("named_steps")[last].attr("predict")(frame, py::arg("convert_dtype") = true);
            py::object before = predictions;
            predictions = guard(
                [&]() -> py::object {
                    // With no label encoder recorded, the raw predictions are kept. A failed
                    // inverse transform logs a warning and keeps them too.
                    if (py::len(model.attr("le")) < 1) return before;
                    return model.attr("_RapidPipeline__y_inverse_transform")(before);
                },
                [&](const Failure& f) -> py::object {
                    self.attr("logger").attr("warning")(
                        "PerformPrediction: Could not undo the label encoding of the predictions - " + f.brief());
                    return before;
                });
        } else if (keras && !py::hasattr(model, "predict_proba")) {
            py::object outputs =
                model.attr("predict")(mod("K").attr("cast_to_floatx")(frame.attr("values")), **quiet_for(model));
            predictions = multilabel ? network_marks(mod, outputs)
                                     : class_labels(mod, network_positions(mod, outputs), class_names);
        } else if (gpu) {
            predictions = model.attr("predict")(frame, py::arg("convert_dtype") = true);
        } else {
            predictions = model.attr("predict")(model_input(model, frame), **quiet_for(model));
        }
        // Multi-label predictions get one column per sorted class name, and single_column then
        // leaves them as they are.
        if (multilabel)
            predictions = mod("pd").attr("DataFrame")(predictions, py::arg("columns") = sorted_list(class_names));
        // Probabilities are computed for every classification branch, and are None for a non-Keras
        // model without predict_proba.
        probs = probabilities(mod, model, frame, keras, class_names);
    } else if (gpu) {
        predictions = model.attr("predict")(frame, py::arg("convert_dtype") = true);
    } else if (keras) {
        predictions = model.attr("predict")(mod("K").attr("cast_to_floatx")(frame.attr("values")), **quiet_for(model))
                          .attr("flatten")();
    } else {
        predictions = model.attr("predict")(model_input(model, frame), **quiet_for(model));
    }

    // GPU predictions go back to host form before they are wrapped and rounded.
    if (gpu) predictions = type_cast(predictions, py::arg("_for") = "after_prediction");
    if (!multilabel) predictions = single_column(mod, predictions);
    py::dict result;
    result["probabilities"] = rounded(mod, probs);
    result["predictions"] = rounded(mod, predictions);
    return result;
}

}  // namespace

// A 1-D output is treated as one column. One column is thresholded at 0.5, and wider outputs take
// the arg-max of each row: [[0.1, 0.7, 0.2]] gives [1].
py::object network_positions(const Module& mod, py::handle outputs) {
    py::object out = mod("np").attr("asarray")(outputs);
    if (py::cast<int>(out.attr("ndim")) == 1) out = out.attr("reshape")(-1, 1);
    if (py::cast<int>(out.attr("shape")[py::int_(1)]) == 1)
        return out.attr("reshape")(-1).attr("__ge__")(0.5).attr("astype")("int64");
    return out.attr("argmax")(py::arg("axis") = 1);
}

py::object predict(const Module& mod, Call& c) {
    py::object self = c.self();
    py::object frame = c["dataFrame"];
    py::object model_path = c["model_path"];
    // Sorts the columns by name in place, which changes the caller's frame, to match the name
    // order the models were trained on.
    frame.attr("sort_index")(py::arg("axis") = 1, py::arg("inplace") = true);
    // GPU handling is picked by the ".pickle" suffix of the model path.
    bool gpu = ends_with(model_path, ".pickle");
    py::object model = c["model"];
    // A model that is handed in is used as given. Only a missing model is read from the path, and
    // a read failure is logged and returns None.
    if (model.is_none()) {
        bool failed = false;
        model = guard([&]() -> py::object { return mod("read_object")(model_path); },
                      [&](const Failure& f) -> py::object {
                          log_exception(self.attr("logger"),
                                        "PerformPrediction: Exception while loading model - " + f.brief(), f);
                          failed = true;
                          return py::none();
                      });
        if (failed) return py::none();
    }
    py::object target = self.attr("target_name");
    // The target column is dropped in place, and only when the frame is a pandas DataFrame that
    // holds it.
    if (py::isinstance(frame, mod("pd").attr("DataFrame")) && frame.attr("columns").contains(target))
        frame.attr("drop")(py::arg("columns") = target, py::arg("inplace") = true);
    // Any failure while predicting is logged and turns into None rather than an exception.
    return guard([&]() -> py::object { return run(mod, c, model, frame, gpu); },
                 [&](const Failure& f) -> py::object {
                     log_exception(self.attr("logger"),
                                   "PerformPrediction: Exception while predicting - " + f.brief(), f);
                     return py::none();
                 });
}

py::object type_cast_data(const Module& mod, Call& c) {
    py::object data = c["data"];
    py::object purpose = c["_for"];
    bool text = py::isinstance<py::str>(purpose);
    if (text && purpose.equal(py::str("prediction"))) {
        // Data with to_pandas is taken as already in GPU form and passes through. Data with
        // to_host is wrapped as a cudf DataFrame, and a pandas frame is converted with
        // from_pandas.
        if (py::hasattr(data, "to_pandas")) return data;
        if (py::hasattr(data, "to_host")) return import("cudf").attr("DataFrame")(data);
        if (py::isinstance(data, mod("pd").attr("DataFrame"))) return import("cudf").attr("from_pandas")(data);
        return data;
    }
    if (text && purpose.equal(py::str("after_prediction"))) {
        if (py::hasattr(data, "to_pandas")) return data.attr("to_pandas")();
        // A host array result becomes a pandas Series, named only when a name was given.
        if (py::hasattr(data, "to_host")) {
            py::object series = mod("pd").attr("Series")(mod("np").attr("asarray")(data.attr("to_host")()));
            if (!c["name"].is_none()) series.attr("name") = c["name"];
            return series;
        }
    }
    // Any other purpose, or data that fits no branch, comes back unchanged.
    return data;
}

}  // namespace infer_engine
