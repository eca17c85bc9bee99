// The categorical encoder step of task pipelines: groups of categorical columns, each
// encoded by one method of category_encoders, with the generated columns named by method
// and the one-hot, binary and ordinal encodings decodable. Loading the module gives the
// hashing encoder of category_encoders the in-process fit of this module.
#include "level_coding_internal.hpp"
#include "pyhost/estimators.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

// Registers the short names that the other files fetch through mod("pd"), mod("hashing"),
// mod("LabelEncoder") and so on; a name used before it is registered here is not found.
void import_names(const Module& mod) {
    mod.import("pd", "pandas");
    mod.import("np", "numpy");
    mod.import("copy", "copy");
    mod.import("hashing", "category_encoders.hashing");
    mod.import("ordinal", "category_encoders.ordinal");
    mod.import("util", "category_encoders.utils");
    mod.import_from("BaseEstimator", "sklearn.base", "BaseEstimator");
    mod.import_from("TransformerMixin", "sklearn.base", "TransformerMixin");
    mod.import_from("LabelEncoder", "sklearn.preprocessing", "LabelEncoder");
    mod.import_from("DataFrameSchema", "ov_core.tabular_data.transformers.build_schema",
                    "DataFrameSchema");
}

// Defined as a plain module function that takes self, so it acts as a method once it is set on the
// class; only self and X are read, and y and kwargs are accepted only to match the encoder's fit
// signature.
void define_hashing_fit(const Module& mod) {
    mod.def("_hashing_fit", {arg("self"), arg("X"), arg("y", py::none()), varkw("kwargs")},
            [mod](Call& c) { return level_coding::hashing_fit(mod, c); },
            "Fits a hashing encoder in the calling process when max_process is 1 or less.");
}

// Load-time side effect: every hashing encoder of the process fits with `_hashing_fit`
// from now on, whoever builds it.
void install_hashing_fit(const Module& mod) {
    py::setattr(mod("hashing").attr("HashingEncoder"), "fit", mod("_hashing_fit"));
}

void define_encoder(const Module& mod) {
    namespace lc = level_coding;
    ClassBuilder cls(mod, "CategoricalEncoderTransformer",
                     {mod("BaseEstimator"), mod("TransformerMixin")},
                     "Encodes groups of categorical columns, one encoder per method key.");
    // Sets every attribute that fit and transform later read or replace, and derives input_feature
    // from cat_obj_ui.
    cls.def("__init__",
            {arg("self"), arg("logger"), arg("cat_obj_ui"), arg("ordinal_mapping"),
             arg("timeseries_ids", py::none())},
            [mod](Call& c) { return lc::construct(mod, c); });
    // A new cat_obj_ui given through set_params reruns derive, so input_feature keeps listing the
    // columns of the current groups.
    def_set_params(cls, {"cat_obj_ui"}, lc::derive);
    cls.def("_generate_encoder", {arg("self"), arg("task_type"), arg("features")},
            [mod](Call& c) { return lc::generate_encoder(mod, c); },
            "A new unfitted encoder of the method `task_type` over the columns `features`.");
    cls.def("_get_class_names", {arg("self"), arg("X")},
            [mod](Call& c) { return lc::get_class_names(mod, c); },
            "The sorted distinct values of each configured column of X.");
    // Replaces categorical_encoder_object with a fresh dict on each call, so a refit drops the
    // encoders of earlier groups.
    cls.def("_get_encoder_obj_mapping", {arg("self"), arg("cat_obj_ui"), arg("X"), arg("y")},
            [mod](Call& c) { return lc::get_encoder_obj_mapping(mod, c); },
            "Builds and fits one encoder per method key into categorical_encoder_object.");
    // Appends one record per group to mapped_method_feature, which transform clears before it
    // encodes.
    cls.def("_encoded_df", {arg("self"), arg("X"), arg("task_type"), arg("encoder_obj")},
            [mod](Call& c) { return lc::encoded_df(mod, c); },
            "Encodes one group, names its columns and records what became of them.");
    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none())},
            [mod](Call& c) { return lc::fit(mod, c); });
    // Fits and transforms separate copies, because fit turns date columns to text in the frame it
    // is given.
    cls.def("fit_transform", {arg("self"), arg("X"), arg("y", py::none()), varkw("fit_params")},
            [mod](Call& c) { return lc::fit_transform(mod, c); });
    // Needs a prior fit, since it encodes only the groups stored in categorical_encoder_object.
    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())},
            [mod](Call& c) { return lc::transform(mod, c); });
    cls.def("inverse_transform", {arg("self"), arg("X"), arg("y", py::none())},
            [mod](Call& c) { return lc::inverse_transform(mod, c); });
    cls.build();
}

}  // namespace

PYBIND11_MODULE(level_coding, m) {
    init(m);
    Module mod(m);
    import_names(mod);
    define_hashing_fit(mod);
    // Must follow both calls above: it reads mod("hashing") from import_names and
    // mod("_hashing_fit") from define_hashing_fit.
    install_hashing_fit(mod);
    define_encoder(mod);
}
