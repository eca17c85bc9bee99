// Monitor: the monitoring-task records in the collection "monitor". A monitor names the
// model it watches, the job that runs it and an alert; writing one with a job attaches it
// to that job through the task service, and the listing joins the job's name and status,
// the alert's name and the model's name.
#include "pyhost/doc_store.hpp"
#include "pyhost/pyhost.hpp"
#include "pyhost/quoting.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

// update_collection answers with this text on success. create_monitor and update_monitor tell
// success from an error text by exact equality with it, so both callers follow any change here.
constexpr const char* kWritten = "Updated monitor info";

// The collection "monitor" of the database handle bound at load, looked up again on each call.
py::object monitors(const Module& mod) { return mod("db").attr("monitor"); }

py::object update_collection(const Module& mod, Call& c) {
    // The id is checked before anything is written, so an id that is not a text stores nothing.
    py::object self = c.self(), monitor_id = c["monitor_id"], data = c["data"];
    return guard(
        [&]() -> py::object {
            doc_store::require_text_id(monitor_id, "monitor id");
            doc_store::upsert_set(monitors(mod), monitor_id, data);
            // Only a map that has a jobId key reaches the task service. A jobId of None is passed
            // on as it is. The link names the monitor as a task of type "monitor", and
            // request_type ("insert" unless the caller says otherwise) goes with it.
            if (data.contains(py::str("jobId"))) {
                py::dict link;
                link["taskId"] = monitor_id;
                link["taskType"] = "monitor";
                // A fresh task service is made on each call with this object's logger. When it
                // fails, the write above already stands, and the answer is the error text.
                doc_store::task_service(mod, self.attr("logger")).attr("update_task")(
                    data[py::str("jobId")], monitor_id, link,
                    **kwargs({{"request_type", c["request_type"]}}));
            }
            return py::str(kWritten);
        },
        [&](const Failure& f) {
            // Any failure, including a non-text id, becomes a logged error text that is returned
            // in place of kWritten.
            return doc_store::failure_text(self.attr("logger"),
                                           "Error at updating collection: ", f);
        });
}

// A monitor's job id, checked before anything is written: None (no job) or the text id of a
// stored job.
void require_existing_job(const Module& mod, py::handle monitor) {
    // A missing key or a None value means "no job" and passes. Otherwise the id must be a text
    // that matches the _id of a document in "scheduler".
    py::str job_key("jobId");
    if (!monitor.contains(job_key)) return;
    py::object job_id = monitor[job_key];
    if (job_id.is_none()) return;
    doc_store::require_text_id(job_id, "job id");
    py::dict only_one;
    only_one["limit"] = 1;
    // With a limit of 1 the count is 0 or 1, so the scheduler stops at the first match.
    if (mod("db").attr("scheduler").attr("count_documents")(doc_store::match("_id", job_id), **only_one)
            .cast<long>() == 0)
        raise(builtin("LookupError"), "There is no job " + pyhost::quote_repr(job_id) + " to run the monitor.");
}

// The job is checked first, so a refusal stores nothing. Then the map is stamped, written through
// update_collection, and deleted again when the write answers with anything but kWritten.
py::object create_monitor(const Module& mod, Call& c) {
    py::object self = c.self(), monitor = c["monitor_obj"];
    // The success branch returns an empty (null) object, so `refused` is false unless the failure
    // branch produced an error text.
    py::object refused = guard(
        [&]() -> py::object {
            require_existing_job(mod, monitor);
            return py::object();
        },
        [&](const Failure& f) {
            return doc_store::failure_text(self.attr("logger"), "Error at creating monitor: ", f);
        });
    if (refused) return refused;
    // createdBy gets a second fresh id, separate from monitor_id. The stamps go into the caller's
    // map itself, so the caller sees them even when the write fails.
    py::str monitor_id = doc_store::new_object_id();
    monitor[py::str("createdBy")] = doc_store::new_object_id();
    monitor[py::str("createdAt")] = doc_store::local_now();
    monitor[py::str("status")] = "created";
    // A write that failed answers with its text (logged by the write step) in place of the map,
    // and the new monitor goes again: an answered failure keeps nothing (a job removed after
    // the check above, or a task service that fails, would otherwise leave a monitor behind).
    py::object written = self.attr("update_collection")(monitor_id, monitor);
    if (written.equal(py::str(kWritten))) return monitor;
    // A failed cleanup is only logged; the answer is still the write's error text.
    guard(
        [&]() -> py::object {
            return monitors(mod).attr("delete_many")(doc_store::match("_id", monitor_id));
        },
        [&](const Failure& f) -> py::object {
            log_exception(self.attr("logger"),
                          "Could not remove the monitor " + pyhost::quote_str(monitor_id, pyhost::kValueLimit) + " whose creation failed: " +
                              f.brief(),
                          f);
            return py::none();
        });
    return written;
}

// The job's name and status, the alert's name and the model's name of one listed monitor.
// A lookup that finds nothing, or answers with something other than a record, leaves its
// keys out; so does a stored id that is not a text.
void join_names(const Module& mod, py::handle self, py::dict entry) {
    // Each lookup makes a fresh JobScheduler or Alert with this object's logger. A job counts only
    // as a non-empty dict. When it is found, its jobStatus replaces the monitor's own stored
    // status in the listed entry.
    py::object logger = self.attr("logger");
    if (entry.contains("jobId") && !entry["jobId"].is_none()) {
        py::object job = mod("JobScheduler")(logger).attr("get_scheduled_job")(entry["jobId"]);
        if (py::isinstance<py::dict>(job) && truthy(job)) {
            entry["jobName"] = job[py::str("jobName")];
            entry["status"] = job[py::str("jobStatus")];
        }
    }
    if (entry.contains("alertId") && !entry["alertId"].is_none()) {
        py::object alert = mod("Alert")(logger).attr("get_alert")(entry["alertId"]);
        // An alert without an alertName key leaves the name out as well.
        if (py::isinstance<py::dict>(alert) && alert.contains(py::str("alertName")))
            entry["alertName"] = alert[py::str("alertName")];
    }
    // Only a text modelId is looked up. Should several models match, the last one read gives the
    // name.
    if (entry.contains("modelId") && py::isinstance<py::str>(entry["modelId"])) {
        py::dict name_only = doc_store::projection({"_id", "modelName"});
        py::dict filter = doc_store::match("_id", entry["modelId"]);
        for (py::handle model : mod("db").attr("models").attr("find")(filter, name_only))
            entry["modelName"] = model["modelName"];
    }
}

// Every monitor is listed (empty filter), with only these fields. Example: {_id: "m1", status:
// "created", jobId: "j1"}, whose job has status "running", is listed as {monitorId: "m1", status:
// "running", jobId: "j1", jobName: …}.
py::object list_monitors(const Module& mod, py::handle self) {
    py::dict shown = doc_store::projection({"_id", "monitorName", "status", "createdBy", "createdAt",
                                            "modelId", "jobId", "alertId"});
    py::list listed;
    for (py::handle found : monitors(mod).attr("find")(py::dict(), shown)) {
        py::dict entry = py::reinterpret_borrow<py::dict>(found);
        entry["monitorId"] = entry.attr("pop")("_id");
        join_names(mod, self, entry);
        listed.append(entry);
    }
    // The whole list, joined names included, is logged at debug level.
    self.attr("logger").attr("debug")("Retrieved monitor info : " + pyhost::str(listed));
    return listed;
}

// No names are joined here, unlike the listing. The answer stays an empty dict when no document
// matches.
py::object one_monitor(const Module& mod, py::handle self, py::handle monitor_id) {
    doc_store::require_text_id(monitor_id, "monitor id");
    py::object answer = py::dict();
    for (py::handle found : monitors(mod).attr("find")(doc_store::match("_id", monitor_id))) {
        py::dict document = py::reinterpret_borrow<py::dict>(found);
        document["monitorId"] = document.attr("pop")("_id");
        self.attr("logger").attr("debug")("Retrieved info of " + pyhost::str(monitor_id) + " : " +
                                          pyhost::str(document));
        answer = document;
    }
    return answer;
}

// None selects the full listing; any other value must be a text id. Each path has its own error
// prefix.
py::object get_monitor(const Module& mod, Call& c) {
    py::object self = c.self(), monitor_id = c["monitor_id"];
    if (monitor_id.is_none())
        return guard([&]() { return list_monitors(mod, self); },
                     [&](const Failure& f) {
                         return doc_store::failure_text(self.attr("logger"),
                                                        "Error at fetching monitor info ", f);
                     });
    return guard([&]() { return one_monitor(mod, self, monitor_id); },
                 [&](const Failure& f) {
                     return doc_store::failure_text(self.attr("logger"),
                                                    "Error at fetching details ", f);
                 });
}

py::object update_monitor(const Module& mod, Call& c) {
    py::object self = c.self(), monitor_id = c["monitor_id"], monitor = c["monitor_obj"];
    return guard(
        [&]() -> py::object {
            doc_store::require_text_id(monitor_id, "monitor id");
            // "update" only when the monitor keeps the job it has; an update map without
            // jobId keeps the stored job and tells the task service nothing.
            py::str request_type("insert");
            // The stored record is read before the write, so the comparison is against the old
            // job. A missing record, or one without a jobId, leaves "insert".
            py::object stored = monitors(mod).attr("find_one")(doc_store::match("_id", monitor_id));
            py::str job_key("jobId");
            if (!stored.is_none() && stored.contains(job_key) && monitor.contains(job_key) &&
                monitor[job_key].equal(stored[job_key]))
                request_type = py::str("update");
            py::object written = self.attr("update_collection")(
                monitor_id, monitor, **kwargs({{"request_type", request_type}}));
            // The write's error text is raised, so the guard below answers with its own prefixed
            // error text.
            if (!written.equal(py::str(kWritten))) raise(PyExc_RuntimeError, written);
            // The monitor is read back after the write. The debug line logs the given fields, not
            // the stored record. None is returned only when nothing matches by then.
            for (py::handle found : monitors(mod).attr("find")(doc_store::match("_id", monitor_id))) {
                py::dict document = py::reinterpret_borrow<py::dict>(found);
                document["monitorId"] = document.attr("pop")("_id");
                self.attr("logger").attr("debug")("Updated monitor info of " + pyhost::str(monitor_id) +
                                                  " : " + pyhost::str(monitor));
                return document;
            }
            return py::none();
        },
        [&](const Failure& f) {
            return doc_store::failure_text(self.attr("logger"), "error at updating monitor: ", f);
        });
}

py::object remove_monitor(const Module& mod, Call& c) {
    py::object self = c.self(), monitor_id = c["monitor_id"];
    return guard(
        [&]() -> py::object {
            // An id that matches nothing is not an error: the task service is still told and the
            // receipt is still returned.
            doc_store::require_text_id(monitor_id, "monitor id");
            monitors(mod).attr("delete_many")(doc_store::match("_id", monitor_id));
            // This runs after the delete, so when it fails the record is already gone and the
            // answer is the error text.
            doc_store::task_service(mod, self.attr("logger")).attr("remove_task")(monitor_id);
            self.attr("logger").attr("info")("Monitor " + pyhost::str(monitor_id) + " has been removed.");
            py::dict receipt;
            receipt["monitorId"] = monitor_id;
            return receipt;
        },
        [&](const Failure& f) {
            return doc_store::failure_text(self.attr("logger"),
                                           "error at removing monitor from db: ", f);
        });
}

void define_monitor(const Module& mod) {
    ClassBuilder cls(mod, "Monitor", {}, "The monitoring-task records and their links to jobs.");
    // Every method logs through this per-instance logger, including the task service and the
    // lookups it creates.
    cls.def("__init__", {arg("self"), arg("logger")}, [](Call& c) -> py::object {
        c.self().attr("logger") = c["logger"];
        return py::none();
    });
    cls.def("create_monitor", {arg("self"), arg("monitor_obj")},
            [mod](Call& c) { return create_monitor(mod, c); },
            "Stores a new monitor with the status \"created\"; returns the given map with "
            "createdBy, createdAt and status added, or the error text (a job id that is no text "
            "or names no stored job, a failed write) with nothing stored.");
    cls.def("get_monitor", {arg("self"), arg("monitor_id")},
            [mod](Call& c) { return get_monitor(mod, c); },
            "With None, every monitor with its job, alert and model names; with an id, the "
            "stored monitor (an empty map when there is none); or the error text.");
    cls.def("update_monitor", {arg("self"), arg("monitor_id"), arg("monitor_obj")},
            [mod](Call& c) { return update_monitor(mod, c); },
            "Writes the fields into the monitor (created when missing) and returns it as "
            "stored, None when it cannot be read back, or the error text.");
    cls.def("remove_monitor", {arg("self"), arg("monitor_id")},
            [mod](Call& c) { return remove_monitor(mod, c); },
            "Deletes the monitor and detaches it from its job; {monitorId: id}, or the error text.");
    // create_monitor relies on the "insert" default; update_monitor passes its own choice.
    cls.def("update_collection",
            {arg("self"), arg("monitor_id"), arg("data"), arg("request_type", py::str("insert"))},
            [mod](Call& c) { return update_collection(mod, c); },
            "Writes the fields of `data` into the monitor and, when they name a job, attaches "
            "the monitor to it; \"Updated monitor info\", or the error text.");
    cls.build();
}

}  // namespace

PYBIND11_MODULE(monitor, m) {
    init(m);
    Module mod(m);
    // The database handle is taken from the vault module when this module loads. JobScheduler and
    // Alert are used only by the listing.
    doc_store::import_from_vault(mod, {"db"});
    mod.import_from("JobScheduler", "modules.utils.scheduler", "JobScheduler");
    mod.import_from("Alert", "modules.utils.alert", "Alert");
    define_monitor(mod);
}
