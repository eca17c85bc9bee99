/*
 * Wraps PyMongo writes for the record modules, checking their inputs first and their answers
 * after. `set_fields` runs the checks in a fixed order before `update_one`: the id must be a text,
 * the data may have no top-level "$" keys, and the result must be acknowledged. `upsert_set` and
 * `set_existing` differ only in the upsert flag. Sibling modules (`db_vault`, `task`) are found by
 * swapping the last dotted part of the calling module's name.
 */
#include "pyhost/doc_store.hpp"
#include "pyhost/quoting.hpp"

#include <stdexcept>

namespace pyhost::doc_store {

namespace {

// The full name of the module `leaf` in the package of `mod`.
std::string sibling(const Module& mod, const char* leaf) {
    // For "pkg.sub.mod" and "task", rfind finds the last dot, giving "pkg.sub.task". A name
    // without a dot makes rfind return npos, so substr keeps the whole name and the result is
    // "mod.task".
    const std::string name = mod.name();
    return name.substr(0, name.rfind('.')) + "." + leaf;
}

}  // namespace

void import_from_vault(const Module& mod, std::initializer_list<const char*> names) {
    // Computed once, before the loop, and shared by every name.
    const std::string vault = sibling(mod, "db_vault");
    for (const char* n : names) {
        try {
            // Each name is imported on its own, so the first missing one stops the loop, and the
            // names before it stay bound in the module's globals.
            mod.import_from(n, vault.c_str(), n);
        } catch (py::error_already_set& e) {
            // Only an ImportError gets the new wording; any other error propagates unchanged.
            if (!e.matches(PyExc_ImportError)) throw;
            // The load then fails with an ImportError of this text, not a generic one.
            throw std::runtime_error(pyhost::str(e.value()));
        }
    }
}

py::dict match(const char* key, py::handle value) {
    py::dict filter;
    filter[key] = value;
    return filter;
}

py::dict projection(std::initializer_list<const char*> fields) {
    py::dict kept;
    // Each field maps to 1, MongoDB's flag for including a field in a projection.
    for (const char* field : fields) kept[field] = 1;
    return kept;
}

void require_text_id(py::handle id, const std::string& what) {
    // PyUnicode_Check also accepts subclasses of str.
    if (PyUnicode_Check(id.ptr())) return;
    // For an id {"$ne": None} and what = "model id", the text is "The model id must be a text, not
    // dict."
    raise(PyExc_TypeError, "The " + what + " must be a text, not " +
                               pyhost::str(py::type::of(id).attr("__name__")) + ".");
}

void refuse_operator_keys(py::handle map) {
    // list(map) takes the keys before any check runs, so the checks work on that list and not on
    // the mapping itself.
    py::object keys = py::module_::import("builtins").attr("list")(map);
    for (py::handle key : keys) {
        // rfind('$', 0) searches only position 0, so this is a starts-with test; an empty key
        // never matches and non-text keys are skipped.
        if (PyUnicode_Check(key.ptr()) && py::cast<std::string>(key).rfind('$', 0) == 0)
            raise(PyExc_ValueError,
                  "A field name must not start with '$': " + pyhost::quote_repr(key) + ".");
    }
}

void require_acknowledged(py::handle result) {
    if (!truthy(result.attr("acknowledged")))
        raise(PyExc_RuntimeError, "The database did not acknowledge the write.");
}

namespace {

py::object set_fields(py::handle collection, py::handle id, py::handle data, bool upsert) {
    // Both checks run before any database call, so a rejected id or key never reaches update_one.
    require_text_id(id, "id");
    refuse_operator_keys(data);
    py::dict filter, update;
    filter["_id"] = id;
    update["$set"] = data;
    py::object result = collection.attr("update_one")(filter, update, **kwargs({{"upsert", py::bool_(upsert)}}));
    require_acknowledged(result);
    return result;
}

}  // namespace

void upsert_set(py::handle collection, py::handle id, py::handle data) {
    set_fields(collection, id, data, true);
}

bool set_existing(py::handle collection, py::handle id, py::handle data) {
    // matched_count counts documents the filter found, not ones changed, so a document that
    // already held these values still gives true.
    return set_fields(collection, id, data, false).attr("matched_count").cast<long>() > 0;
}

py::object task_service(const Module& mod, py::handle logger) {
    // The import happens on every call, never at load time.
    return import_names(sibling(mod, "task").c_str(), {"Task"})[0](logger);
}

py::str failure_text(py::handle logger, const std::string& prefix, const Failure& failure) {
    // The brief text is computed once: it is logged after the prefix and returned without it.
    const std::string text = failure.brief();
    log_exception(logger, prefix + text, failure);
    return py::str(text);
}

py::str new_object_id() { return py::str(py::module_::import("bson").attr("ObjectId")()); }

py::object local_now() { return py::module_::import("datetime").attr("datetime").attr("now")(); }

}  // namespace pyhost::doc_store
