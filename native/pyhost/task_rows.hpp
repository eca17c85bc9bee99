// How the rows of a trained task reach its data-preparation step and its model. Training
// fits the step "training_data_prep" on the feature columns in ascending order of name and
// fits the model on what the step gives; every part that runs the stored step or model
// afterwards (prediction, previews, drift, retraining, the forecast chart) hands them their
// rows through these helpers, so that they see the columns as training did.
#pragma once

#include <pybind11/pybind11.h>

namespace pyhost {

namespace py = pybind11;

// The frame with its columns in ascending order of name (Python's `<`, stable, as sorted()
// orders them); the frame itself when they already are.
py::object in_name_order(py::handle frame);

// The rows the data-preparation step is fitted on or applied to: a new frame of the columns
// `names` of `frame`, in ascending order of name. Several steps change the frame they are
// given in place (a generated-feature step adds its columns), so every fit and every
// transform gets its own frame: nothing one call does can reach the next, nor the caller's.
py::object preparation_input(py::handle frame, py::handle names);

// Every step of a fitted task pipeline over `frame`, the steps before "training_data_prep"
// as the pipeline runs them, then that step on a copy of their output with the columns in
// ascending order of name. A pipeline whose last step is not "training_data_prep" simply
// transforms `frame`.
py::object transform_task_rows(py::handle pipeline, py::handle frame);

// The input of a model that records the names of the columns it was fitted on
// (`feature_names_in_`, scikit-learn): the frame's columns of those names, in that order,
// when the frame is a data frame holding every one of them. A null object otherwise: the
// caller then hands the model what it always did (the frame's values, for most models).
py::object named_model_input(py::handle model, py::handle frame);

// Whether `model` is a Keras network or one of Keras's scikit-learn wrappers. Only asked of
// Keras when it is already loaded: a Keras model cannot exist before.
bool is_keras_model(py::handle model);

// The keyword arguments that keep a Keras call from writing progress bars into the host's
// log (verbose=0); empty for other models, whose calls take no such argument.
py::dict quiet_for(py::handle model);

}  // namespace pyhost
