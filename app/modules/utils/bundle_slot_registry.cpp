// The registry's records: the write `update_models_collection` and the three reads of
// `get_model` (listing, full record, display record with its derived keys).
#include "bundle_slot_internal.hpp"

namespace py = pybind11;
using namespace pyhost;
namespace store = pyhost::doc_store;

namespace bundle_slot {

namespace {

// The keys a display record keeps, passed to find_one as a projection; any other stored key never
// reaches get_model's default answer.
const char* const kDisplayFields[] = {
    "_id", "modelName", "formData", "projectType", "algoType", "algorithm", "fileSource",
    "createdAt", "depVariable", "noOfFeatures", "trainingMetrics", "classNames",
    "driftConfigId", "isMultilabel", "featureCoefficient", "featureImportance",
    "isMultipleTimeseries", "timeseriesGroupList", "timeseriesIds", "nSteps", "frequency",
    "confusionMatrixFilename"};

// The keys of a listing entry; listing renames _id, modelDir and modelName, so one record lacking
// any of them makes the whole listing fail with KeyError.
const char* const kListFields[] = {"_id", "modelDir", "modelName", "algoType",
                                   "depVariable", "createdAt", "driftConfigId"};

template <size_t N>
py::dict projection(const char* const (&fields)[N]) {
    py::dict p;
    // Each field maps to 1, the inclusion projection find and find_one take, e.g. {"_id": 1,
    // "modelDir": 1, ...}.
    for (const char* f : fields) p[f] = 1;
    return p;
}

// document[to] = document.pop(from); KeyError naming `from` when it is missing.
void move_key(py::handle document, const char* from, const char* to) {
    // The pop runs first, so when `from` is missing the record gains no `to` key.
    document[py::str(to)] = document.attr("pop")(from);
}

py::list listing(const Module& mod) {
    py::list entries;
    // An empty filter matches every record of the collection.
    for (py::handle document : mod("db").attr("models").attr("find")(py::dict(), projection(kListFields))) {
        move_key(document, "_id", "modelId");
        move_key(document, "modelDir", "id");
        move_key(document, "modelName", "name");
        entries.append(document);
    }
    return entries;
}

py::object display_record(const Module& mod, py::handle model_dir) {
    py::object record = mod("db").attr("models").attr("find_one")(store::match("modelDir", model_dir),
                                                                  projection(kDisplayFields));
    // When no record names the folder, the None goes back unchanged, before any renaming.
    if (record.is_none()) return record;
    move_key(record, "modelName", "name");
    move_key(record, "_id", "modelId");
    // This uses indexing, not get: a record without algoType raises KeyError here and get_model
    // answers with its error text.
    py::object algo_type = record["algoType"];

    if (algo_type.equal(py::str("classification"))) {
        const char* kind = "multilabel";
        // Without a truthy isMultilabel, the count of classNames decides: two names, e.g. ["no",
        // "yes"], give binary, and any other count gives multiclass; a record lacking classNames
        // raises KeyError.
        if (!truthy(record.attr("get")("isMultilabel")))
            kind = py::len(record["classNames"]) == 2 ? "binary" : "multiclass";
        record["classificationType"] = py::str(kind);
        if (record.contains("confusionMatrixFilename")) {
            // The stored name goes through file_in_model_folder, so a name leading outside the
            // model folder fails as a missing file instead of being opened.
            py::object path = file_in_model_folder(mod, model_dir, record["confusionMatrixFilename"]);
            // Only the first line is read, with its newline kept; closing shuts the file even when
            // reading fails.
            py::object line = closing(builtin("open")(path, **kwargs({{"encoding", py::str("utf-8")}})),
                                      [](py::object file) { return file.attr("readline")(); });
            record.attr("pop")("confusionMatrixFilename");
            record["confusionMatrix"] = line;
        }
    } else if (algo_type.equal(py::str("timeseries")) &&
               record.attr("get")("algorithm").equal(py::str("Prophet"))) {
        // Only Prophet timeseries models get this empty list; other algorithms get no such key.
        record["exogVariables"] = py::list();
    }
    return record;
}

}  // namespace

void define_registry(const Module& mod) {
    mod.def("update_models_collection", {arg("id"), arg("data")}, [mod](Call& c) -> py::object {
        return guard(
            [&]() -> py::object {
                store::upsert_set(mod("db").attr("models"), c["id"], c["data"]);
                return py::str("Updated models info");
            },
            [&](const Failure& f) -> py::object {
                return store::failure_text(mod("logger"), "Error at updating collection: ", f);
            });
    }, "Writes the keys of `data` into the model record `id` (made when missing); "
       "\"Updated models info\", or the error text.");

    mod.def("get_model", {arg("model_dir", py::none()), arg("get_details", py::bool_(false))},
            [mod](Call& c) -> py::object {
        return guard(
            [&]() -> py::object {
                py::object model_dir = c["model_dir"];
                // Without a folder, get_details is ignored.
                if (model_dir.is_none()) return listing(mod);
                store::require_text_id(model_dir, "model folder name");
                if (truthy(c["get_details"]))
                    return mod("db").attr("models").attr("find_one")(store::match("modelDir", model_dir));
                return display_record(mod, model_dir);
            },
            [&](const Failure& f) -> py::object {
                return store::failure_text(mod("logger"), "error at fetching model info: ", f);
            });
    }, "The listing (no folder), the full record (get_details) or the display record of a "
       "model folder; None when no record names the folder; the error text on failure.");
}

}  // namespace bundle_slot
