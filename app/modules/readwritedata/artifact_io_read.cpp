// read_object: loads a stored object by path, choosing the loader by the file's extension
// and by words in the path.
#include "artifact_io_internal.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace artifact_io {

namespace {

// Path words are sought in the path text itself: a file name that is not valid UTF-8 (kept
// in the text as escaped bytes) is matched like any other.
bool contains(py::handle text, const char* word) { return text.contains(py::str(word)); }

// Python's startswith, so the test is case-sensitive; callers pass lowered text.
bool starts_with(py::handle text, const char* word) {
    return py::cast<bool>(text.attr("startswith")(py::str(word)));
}

py::object lower(py::handle text) { return text.attr("lower")(); }

// ".h5": the network itself, or inside the scikit-learn wrapper its layer list describes.
py::object read_network(const Module& mod, py::handle filepath, py::handle tf_read_type,
                        py::handle lowered_path) {
    // The loader is imported on each call, so the .h5 path alone needs it.
    py::object load_model = import_names("tensorflow.keras.models", {"load_model"})[0];
    py::object network = load_model(filepath);
    // Any tf_read_type other than "keras" in some letter case gets the bare network.
    if (!tf_read_type.attr("lower")().equal(py::str("keras"))) return network;

    py::list builders = import_names("modules.algorithms.ann",
                                     {"get_ann_classification_model", "get_ann_regression_model"});
    // The wrapper's settings come from the stored layer list: the last entry of the first layer's
    // batch_input_shape gives the input width, e.g. 13 for (None, 13), and the last layer's config
    // gives units and activation.
    py::object layers = network.attr("get_config")()[py::str("layers")];
    py::object first = layers[py::int_(0)];
    py::object last = layers[py::int_(-1)];
    py::object input_shape = first[py::str("config")][py::str("batch_input_shape")];
    py::object last_config = last[py::str("config")];

    py::dict settings;
    py::object wrapper_class;
    // A path containing "classification" in any letter case gets the classifier builder and an
    // output width; every other path becomes a regressor without one.
    if (contains(lowered_path, "classification")) {
        settings["build_fn"] = builders[0];
        settings["input_dimension"] = input_shape[py::int_(-1)];
        settings["output"] = last_config[py::str("units")];
        settings["activation"] = last_config[py::str("activation")];
        wrapper_class = mod("KerasClassifier");
    } else {
        settings["build_fn"] = builders[1];
        settings["input_dimension"] = input_shape[py::int_(-1)];
        settings["activation"] = last_config[py::str("activation")];
        wrapper_class = mod("KerasRegressor");
    }
    py::object wrapper = wrapper_class(**settings);
    // The wrapper's model attribute is the loaded, already-trained network rather than one built
    // from build_fn.
    wrapper.attr("model") = network;
    return wrapper;
}

// Stored polynomial regressions name PolynomialFeatures under the library's private module.
void expose_polynomial_features(const Module& mod) {
    py::object data = pyhost::import("sklearn.preprocessing._data");
    // Set only when the private module lacks the name, so a release that still defines it there
    // keeps its own class.
    if (!py::hasattr(data, "PolynomialFeatures"))
        data.attr("PolynomialFeatures") = mod("PolynomialFeatures");
}

// Stored Prophet models need the forecasting package importable; older holiday calendars
// also expect two date helpers on the holiday library.
void prepare_prophet() {
    // If the package imports, nothing is patched. Only ImportError leads to adding the helpers and
    // importing again; any other error propagates. A second ImportError reaches read_object's
    // handler.
    try {
        import_names("fbprophet", {"Prophet"});
        return;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    py::object easter = import_names("dateutil.easter", {"easter"})[0];
    py::object relativedelta = import_names("dateutil.relativedelta", {"relativedelta"})[0];
    py::object holidays = pyhost::import("holidays");
    holidays.attr("easter") = easter;
    holidays.attr("rd") = relativedelta;
    import_names("fbprophet", {"Prophet"});
}

bool needs_remapping(const Module& mod, py::handle filepath, py::handle lowered_path) {
    // Pipelines and transformed data dictionaries are recognised by path words, and clustering
    // models by file-name prefix; e.g. ".../KMeans_3.sav" qualifies because the name is lowered
    // first.
    if (contains(lowered_path, "pipeline") || contains(lowered_path, "transformed_data_dict") ||
        contains(lowered_path, "trainpipefilepath"))
        return true;
    // Only the last path component is tested for the prefixes, so a folder named kmeans does not
    // count.
    py::tuple parts = mod("os").attr("path").attr("split")(filepath);
    py::object file_name = lower(parts[1]);
    return starts_with(file_name, "kmeans") || starts_with(file_name, "dbscan") ||
           starts_with(file_name, "agglomerative");
}

py::object read_stored(const Module& mod, py::handle filepath, py::handle tf_read_type) {
    py::object os_path = mod("os").attr("path");
    py::tuple root_ext = os_path.attr("splitext")(filepath);
    py::object lowered_path = lower(filepath);
    // The ending is compared exactly, so ".H5" falls through to pickle loading.
    if (py::str(".h5").equal(root_ext[1]))
        return read_network(mod, filepath, tf_read_type, lowered_path);

    // The branches exclude each other, so a path naming both gets only the polynomial preparation.
    if (contains(lowered_path, "polynomial_regression"))
        expose_polynomial_features(mod);
    else if (contains(lowered_path, "prophet"))
        prepare_prophet();

    // Closed by hand on both paths: before the rethrow on failure and after a successful load.
    py::object file = py::module_::import("builtins").attr("open")(filepath, "rb");
    py::object obj;
    try {
        if (needs_remapping(mod, filepath, lowered_path))
            obj = mod("RenameImportsUnpickler")(file).attr("load")();
        else
            obj = mod("pickle").attr("load")(file);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    // Every unpickled object goes through the compatibility check, which may return a message text
    // in its place.
    return mod("ver_compatibility_check")(obj);
}

}  // namespace

void define_read_object(const Module& mod) {
    mod.def(
        "read_object", {arg("filepath"), arg("tf_read_type", py::str("tf"))},
        [mod](Call& c) -> py::object {
            py::object filepath = c["filepath"];
            py::object tf_read_type = c["tf_read_type"];
            // A filepath that is neither text nor None raises TypeError here, outside the guard,
            // so the caller does not get None for it.
            require_text_or_none(filepath, "filepath");
            return guard([&]() -> py::object { return read_stored(mod, filepath, tf_read_type); },
                         [](const Failure& f) -> py::object {
                             // AttributeError or ImportError prints the brief failure and returns
                             // the older-version message; any other failure, a missing file
                             // included, yields None.
                             if (f.is(PyExc_AttributeError) || f.is(PyExc_ImportError)) {
                                 print_line(f.brief());
                                 return py::str(older_version_message);
                             }
                             return py::none();
                         });
        },
        "Reads the object stored at `filepath`; returns it, a message text, or None when the "
        "read fails. `tf_read_type` \"keras\" gives a \".h5\" network inside its scikit-learn "
        "wrapper.");
}

}  // namespace artifact_io
