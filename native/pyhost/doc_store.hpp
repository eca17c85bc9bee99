// Helpers of the modules that keep records in the document database (PyMongo).
//
// Ids that reach a filter must be texts, so that a map such as {"$ne": None} can never widen
// a filter; top-level keys of maps written with $set must not start with "$"; every write's
// answer is checked, so a write the database did not acknowledge is a failure.
#pragma once

#include "pyhost/pyhost.hpp"

#include <initializer_list>
#include <string>

namespace pyhost::doc_store {

namespace py = pybind11;

// `from .db_vault import <name>` for each name, into the module's globals, each as a
// separate import. db_vault binds `client` and `db` only when it could make its client: a
// missing name fails the importing module's load with an ImportError whose text names it.
void import_from_vault(const Module& mod, std::initializer_list<const char*> names);

// {key: value}, the filter on one field.
py::dict match(const char* key, py::handle value);
// The projection that keeps the named fields.
py::dict projection(std::initializer_list<const char*> fields);

// Raises TypeError unless `id` is a text ("The model id must be a text, not dict.").
void require_text_id(py::handle id, const std::string& what);
// Raises ValueError when a key of `map` is a text starting with "$".
void refuse_operator_keys(py::handle map);
// Raises RuntimeError when a write result's `acknowledged` is false.
void require_acknowledged(py::handle result);

// update_one({"_id": id}, {"$set": data}, upsert=True) on `collection`, with the checks
// above (id a text, no "$" keys, acknowledged). Raises what the database raises.
void upsert_set(py::handle collection, py::handle id, py::handle data);
// The same without upsert: the fields go only into a document that exists. Whether one
// matched the id.
bool set_existing(py::handle collection, py::handle id, py::handle data);

// The platform's task service, Task(logger) from the module `task` beside `mod`. It is
// looked up at each call, so that the importing module loads without it.
py::object task_service(const Module& mod, py::handle logger);

// The failure answer of a record service: logs `prefix` + the error text with the trace
// through logger.exception and returns the error text.
py::str failure_text(py::handle logger, const std::string& prefix, const Failure& failure);

// The text (24 lowercase hex digits) of a fresh object id.
py::str new_object_id();
// The current local date and time, without zone.
py::object local_now();

}  // namespace pyhost::doc_store
