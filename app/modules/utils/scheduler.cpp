// JobScheduler: the host's cron jobs on a background scheduler whose jobs live in the
// collection "scheduler" of the system database. Each job's document holds the job store's
// fields (_id, next_run_time, job_state) and the application's own fields beside them.
#include "scheduler_internal.hpp"

using namespace pyhost;

namespace jobs {

py::object job_records(const Module& mod) { return mod("db").attr("scheduler"); }

// Only an exact "created" or "inactive" counts as paused. Any other value, including None for a
// record without a status, lets the job run.
bool keeps_paused(py::handle status) {
    return status.equal(py::str(kCreated)) || status.equal(py::str(kInactive));
}

// Upsert, so a job without a document gets one. The id has to be text first.
void store_fields(const Module& mod, py::handle job_id, py::handle data) {
    doc_store::require_text_id(job_id, "job id");
    doc_store::upsert_set(job_records(mod), job_id, data);
}

// Unlike `store_fields`, this never creates a document. No match means the job was removed, and
// that is reported as a LookupError.
void store_existing_fields(const Module& mod, py::handle job_id, py::handle data) {
    doc_store::require_text_id(job_id, "job id");
    if (!doc_store::set_existing(job_records(mod), job_id, data)) raise_job_gone(job_id);
}

void raise_job_gone(py::handle job_id) {
    raise(builtin("LookupError"),
          "There is no job " + pyhost::quote_repr(job_id) + " any more: it was removed.");
}

// The job comes from the in-memory map given to `__init__`, never from the database. A map of None
// and an id missing from the map give different messages. Each entry must hold the scheduler job
// under "job".
py::object mapped_job(py::handle self, py::handle job_id) {
    doc_store::require_text_id(job_id, "job id");
    py::object job_config = self.attr("job_config");
    if (job_config.is_none())
        raise(builtin("LookupError"), "There is no job " + pyhost::quote_repr(job_id) +
                                          " here: this scheduler was built without the job map of the scheduled jobs.");
    if (!truthy(job_config.attr("__contains__")(job_id)))
        raise(builtin("LookupError"), "There is no job " + pyhost::quote_repr(job_id) +
                                          " in the job map: schedule it first, or restore the stored jobs after a "
                                          "restart.");
    return job_config[job_id][py::str("job")];
}

py::dict job_handle(py::handle job, py::handle job_id, py::handle status) {
    py::dict handle;
    handle["job"] = job;
    handle["jobId"] = job_id;
    handle["jobStatus"] = status;
    return handle;
}

// `max_instances` is counted once, when a job is added. With 3 stored documents, that job allows 4
// runs at a time. A grace time of None runs a late job however late it is. Coalesce false runs
// each missed run on its own. `replace_existing` lets a job added under an existing id replace it.
py::dict job_settings(const Module& mod) {
    // One more run at a time than there are stored jobs (the entries the listing shows).
    long count = job_records(mod).attr("count_documents")(py::dict()).cast<long>();
    return kwargs({{"jobstore", py::str(kStoreAlias)},
                   {"timezone", mod("get_localzone")()},
                   {"misfire_grace_time", py::none()},
                   {"coalesce", py::bool_(false)},
                   {"replace_existing", py::bool_(true)},
                   {"max_instances", py::int_(count + 1)}});
}

// Returns text on success and on failure alike, so a caller tells them apart by the text.
py::object update_collection(const Module& mod, Call& c) {
    return guard(
        [&]() -> py::object {
            store_fields(mod, c["job_id"], c["data"]);
            return py::str("Updated config info");
        },
        [&](const Failure& f) -> py::object {
            return doc_store::failure_text(c.self().attr("logger"),
                                           "Error at updating collection: ", f);
        });
}

namespace {

// The store uses the same database and collection "scheduler" that `job_records` reads. That is
// why the application's fields sit in the job store's documents. The scheduler is started before
// it is returned. On failure the error text is returned instead, so a caller has to check which
// one it got.
py::object initialize_scheduler(const Module& mod, Call& c) {
    return guard(
        [&]() -> py::object {
            py::object sched = mod("BackgroundScheduler")(**kwargs({{"daemon", py::bool_(true)}}));
            py::object store = mod("MongoDBJobStore")(**kwargs({
                {"database", mod("db").attr("name")},
                {"collection", py::str("scheduler")},
                {"client", mod("client")},
                {"pickle_protocol", py::int_(4)},
            }));
            sched.attr("add_jobstore")(**kwargs({{"jobstore", store}, {"alias", py::str(kStoreAlias)}}));
            sched.attr("start")();
            return sched;
        },
        [&](const Failure& f) -> py::object {
            return doc_store::failure_text(c.self().attr("logger"),
                                           "could not initialize scheduler ", f);
        });
}

void define_job_scheduler(const Module& mod) {
    ClassBuilder cls(mod, "JobScheduler", {},
                     "Schedules the host's callables on crontab rules and keeps each job's record.");
    // Without a job map, `mapped_job` raises for every id. `update_job`, `pause_job`, `resume_job`
    // and `remove_job` then answer only with error text.
    cls.def("__init__", {arg("self"), arg("logger"), arg("job_config", py::none())},
            [](Call& c) -> py::object {
                c.self().attr("logger") = c["logger"];
                c.self().attr("job_config") = c["job_config"];
                return py::none();
            });
    // Each method captures `mod` by value and forwards to its function in `jobs`, which looks up
    // "db", "CronTrigger" and the other imports only when it runs.
    cls.def("initialize_scheduler", {arg("self")},
            [mod](Call& c) { return initialize_scheduler(mod, c); },
            "A started background scheduler with the job store \"mongodb\", or the error text.");
    cls.def("update_collection", {arg("self"), arg("job_id"), arg("data")},
            [mod](Call& c) { return update_collection(mod, c); },
            "Writes the fields of `data` into the job's record (created when missing); "
            "\"Updated config info\", or the error text.");
    cls.def("schedule_job",
            {arg("self"), arg("function"), arg("function_args"), arg("job_data"), arg("sched", py::none())},
            [mod](Call& c) { return schedule_job(mod, c); },
            "Adds a paused cron job for `function` and records it with the status \"created\"; "
            "returns `job_data` with the handle keys added, or the error text.");
    cls.def("update_job", {arg("self"), arg("job_id"), arg("job_config")},
            [mod](Call& c) { return update_job(mod, c); },
            "Gives a job a new rule and stores the new job data; a paused job stays paused. "
            "Returns the job's handle, None when it has no record, or the error text.");
    cls.def("pause_job", {arg("self"), arg("job_id")},
            [mod](Call& c) { return pause_job(mod, c); },
            "Pauses a job and marks it \"inactive\"; its handle, or the error text.");
    cls.def("resume_job", {arg("self"), arg("job_id"), arg("scheduled", py::bool_(false))},
            [mod](Call& c) { return resume_job(mod, c); },
            "Lets a job run on its rule and marks it \"active\"; its handle, or the error text.");
    cls.def("remove_job", {arg("self"), arg("job_id")},
            [mod](Call& c) { return remove_job(mod, c); },
            "Removes a job and detaches it from the monitor and retraining that name it; "
            "its handle with the status \"removed\", or the error text.");
    cls.def("get_scheduled_job", {arg("self"), arg("job_id")},
            [mod](Call& c) { return get_scheduled_job(mod, c); },
            "With None, the summary of every stored job; with a job id, the job's stored fields "
            "(an empty map when there is none); or the error text.");
    cls.def("set_scheduled_job",
            {arg("self"), arg("job_state"), arg("jobStatus"), arg("sched", py::none())},
            [mod](Call& c) { return set_scheduled_job(mod, c); },
            "Adds a stored job again, paused when its status says so; its handle, or the error "
            "text when it cannot be started.");
    cls.def("restore_scheduled_job", {arg("self"), arg("scheduler", py::none())},
            [mod](Call& c) { return restore_scheduled_job(mod, c); },
            "Adds every stored job to `scheduler` again and returns a copy of the job map with "
            "a handle for each, or the error text.");
    cls.build();
}

}  // namespace
}  // namespace jobs

// Every name a method looks up through `mod` is imported here. `client` and `db` come from the
// vault and share the database with the job store.
PYBIND11_MODULE(scheduler, m) {
    init(m);
    Module mod(m);
    doc_store::import_from_vault(mod, {"client", "db"});
    mod.import_from("BackgroundScheduler", "apscheduler.schedulers.background", "BackgroundScheduler");
    mod.import_from("MongoDBJobStore", "apscheduler.jobstores.mongodb", "MongoDBJobStore");
    mod.import_from("JobLookupError", "apscheduler.jobstores.base", "JobLookupError");
    mod.import_from("CronTrigger", "apscheduler.triggers.cron", "CronTrigger");
    mod.import_from("get_localzone", "tzlocal", "get_localzone");
    mod.import_from("datetime", "datetime", "datetime");
    mod.import("pickle", "pickle");
    jobs::define_job_scheduler(mod);
}
