// The object store: the one reader and writer of stored pipelines, models and data frames.
//
// Binding table and load-time imports; the behaviour lives in the artifact_io_*.cpp files
// beside this one.
#include "artifact_io_internal.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace artifact_io {

py::list import_names(const char* module, std::initializer_list<const char*> names) {
    return pyhost::import_names(module, names);
}

void print_line(const std::string& text) {
    py::module_::import("builtins").attr("print")(py::str(text));
}

}  // namespace artifact_io

namespace {

// What the module imports when it loads; a failed import keeps it from loading.
void import_dependencies(const Module& mod) {
    mod.import("os", "os");
    mod.import("pickle", "pickle");
    mod.import_from("Any", "typing", "Any");
    mod.import("np", "numpy");
    mod.import("pd", "pandas");
    mod.import_from("KerasRegressor", "keras.wrappers.scikit_learn", "KerasRegressor");
    mod.import_from("KerasClassifier", "keras.wrappers.scikit_learn", "KerasClassifier");
    mod.import_from("TransformedTargetRegressor", "sklearn.compose", "TransformedTargetRegressor");
    mod.import_from("NotFittedError", "sklearn.exceptions", "NotFittedError");
    mod.import_from("OneVsRestClassifier", "sklearn.multiclass", "OneVsRestClassifier");
    mod.import_from("Pipeline", "sklearn.pipeline", "Pipeline");
    mod.import_from("PolynomialFeatures", "sklearn.preprocessing", "PolynomialFeatures");
    mod.import_from("save_model", "tensorflow.keras.models", "save_model");
    // Layer (de)serialisation and the model metadata helpers of the Keras that builds the
    // models: the copy frozen under tensorflow.python.keras builds models of its own classes
    // and cannot read the optimizer settings of this Keras release.
    mod.import_from("deserialize", "keras.layers", "deserialize");
    mod.import_from("serialize", "keras.layers", "serialize");
    mod.import("saving_utils", "keras.saving.legacy.saving_utils");
    mod.import_from("Model", "tensorflow.keras", "Model");
    mod.import_from("FormulatePrediction", "ov_core.flow_aids", "FormulatePrediction");
}

}  // namespace

PYBIND11_MODULE(artifact_io, m) {
    init(m);
    Module mod(m);
    import_dependencies(mod);
    artifact_io::define_keras_pickling(mod);
    artifact_io::define_read_object(mod);
    artifact_io::define_compatibility_check(mod);
    artifact_io::define_write_object(mod);
    artifact_io::define_unpickler(mod);
}
