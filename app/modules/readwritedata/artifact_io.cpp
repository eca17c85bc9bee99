// The object store: the one reader and writer of stored pipelines, models and data frames.
//
// Binding table and load-time imports; the behaviour lives in the artifact_io_*.cpp files
// beside this one.
#include "artifact_io_internal.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace artifact_io {

py::list import_names(const char* module, std::initializer_list<const char*> names) {
    py::object builtins = py::module_::import("builtins");
    py::list fromlist;
    for (const char* n : names) fromlist.append(py::str(n));
    // __import__ with a from-list returns the named module itself and, for a package, loads
    // the listed submodules it lacks, as the `from ... import` statement does.
    py::object leaf = builtins.attr("__import__")(module, py::none(), py::none(),
                                                  py::tuple(fromlist), 0);
    py::object sys_modules = py::module_::import("sys").attr("modules");
    py::list out;
    for (const char* n : names) {
        PyObject* value = PyObject_GetAttrString(leaf.ptr(), n);
        if (value) {
            out.append(py::reinterpret_steal<py::object>(value));
            continue;
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        // A submodule set in the module cache but not (yet) on its package.
        py::object package = py::getattr(leaf, "__name__", py::none());
        std::string package_name = py::isinstance<py::str>(package)
                                       ? py::cast<std::string>(package)
                                       : std::string("<unknown module name>");
        py::object cached = sys_modules.attr("get")(package_name + "." + n);
        if (!cached.is_none()) {
            out.append(cached);
            continue;
        }
        py::object file = py::getattr(leaf, "__file__", py::none());
        std::string location = py::isinstance<py::str>(file) ? py::cast<std::string>(file)
                                                              : std::string("unknown location");
        std::string text = "cannot import name " + pyhost::repr(py::str(n)) + " from " +
                           pyhost::repr(py::str(package_name)) + " (" + location + ")";
        PyErr_SetImportError(py::str(text).ptr(), py::str(package_name).ptr(),
                             py::isinstance<py::str>(file) ? file.ptr() : Py_None);
        throw py::error_already_set();
    }
    return out;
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
