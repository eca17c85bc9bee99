// RenameImportsUnpickler: reads stored pipelines whose transformer classes are named under
// module paths the core library no longer uses.
#include "artifact_io_internal.hpp"

#include <utility>

namespace py = pybind11;
using namespace pyhost;

namespace artifact_io {

namespace {

// Last segment of a stored module path -> the core library area that holds it now.
constexpr std::pair<const char*, const char*> moved_modules[] = {
    {"build_schema", "tabular_data.transformers"},
    {"merge_transformation", "tabular_data.transformers"},
    {"type_transformer", "tabular_data.transformers"},
    {"rule_based_matcher", "information_extraction.transformers"},
    {"sentiment_analyzer", "information_extraction.transformers"},
    {"text_cleaning", "information_extraction.transformers"},
    {"text_summarization", "information_extraction.transformers"},
    {"text_tagger", "information_extraction.transformers"},
    {"word_embedder", "information_extraction.transformers"},
    {"formulate_prediction", "flow_aids.transformers"},
};

// Prefix of every rewritten module path.
constexpr const char* core_package = "ov_core";

}  // namespace

void define_unpickler(const Module& mod) {
    // Captured so find_class can call the standard lookup directly with the rewritten module name.
    py::object base = mod("pickle").attr("Unpickler");
    ClassBuilder cls(mod, "RenameImportsUnpickler", {base},
                     "Unpickler that finds the core library's transformer modules at their "
                     "current place, whatever package a stored pipeline names them under.");

    // Rebuilt from the table on each access, so every find_class call reads a fresh dict.
    cls.property("transformer_module_names", [](Call&) -> py::object {
        py::dict names;
        for (const auto& [segment, area] : moved_modules) names[py::str(segment)] = py::str(area);
        return names;
    }, nullptr, "Last module path segment -> core library area (a new mapping on each read).");

    cls.def("find_class", {arg("self"), arg("module"), arg("name")},
            [base](Call& c) -> py::object {
                py::object self = c.self();
                py::object module = c["module"];
                // Only the last dotted segment is looked up, e.g. "old.pkg.text_cleaning" becomes
                // "ov_core.information_extraction.transformers.text_cleaning"; a name without dots
                // is its own last segment.
                py::object segment = module.attr("split")(".")[py::int_(-1)];
                py::object area = self.attr("transformer_module_names").attr("get")(segment);
                // An unmapped segment gives None from get and leaves the module name as stored.
                if (py::cast<bool>(py::bool_(area)))
                    module = py::str(".").attr("join")(
                        py::make_tuple(py::str(core_package), area, segment));
                return base.attr("find_class")(self, module, c["name"]);
            });
    cls.build();
}

}  // namespace artifact_io
