// Reading stored jobs (the listing and the single view) and adding them to a new scheduler
// after a restart.
#include <string>

#include "scheduler_internal.hpp"

using namespace pyhost;

namespace jobs {

namespace {

py::object listing(const Module& mod, py::handle self) {
    py::object logger = self.attr("logger");
    py::list jobs;
    py::object documents = job_records(mod).attr("find")(
        py::dict(),
        doc_store::projection({"_id", "jobName", "jobStatus", "createdAt", "next_run_time", "task"}));
    for (py::handle document : documents) {
        // A document without the fields of a job (a scheduling cut off half-way leaves only
        // the job store's) is left out, so that it cannot hide every other job.
        std::string missing;
        for (const char* key : {"jobName", "jobStatus", "task", "createdAt", "next_run_time"})
            if (!document.contains(key)) missing += std::string(missing.empty() ? "" : ", ") + key;
        if (!missing.empty()) {
            logger.attr("warning")("Job " + pyhost::quote_repr(document.attr("get")("_id")) +
                                   " is left out of the listing: its document has no " + missing + ".");
            continue;
        }
        py::dict summary;
        summary["jobId"] = document["_id"];
        for (const char* key : {"jobName", "jobStatus", "task", "createdAt"})
            summary[key] = document[key];
        py::object next_run = document["next_run_time"];
        summary["nextRunTime"] =
            next_run.is_none() ? py::object(py::none()) : mod("datetime").attr("fromtimestamp")(next_run);
        jobs.append(summary);
        logger.attr("debug")("Retrieved scheduled jobs : " + pyhost::str(jobs));
    }
    return jobs;
}

py::object single_job(const Module& mod, py::handle self, py::handle job_id) {
    doc_store::require_text_id(job_id, "job id");
    py::object document = job_records(mod).attr("find_one")(doc_store::match("_id", job_id));
    py::dict detail;
    if (document.is_none()) return detail;
    document.attr("pop")("_id");
    document[py::str("jobId")] = job_id;
    // The job state holds the job's argument, which may carry credentials: it stays out of
    // the log.
    py::dict logged;
    for (auto item : py::dict(document))
        if (!item.first.equal(py::str("job_state"))) logged[item.first] = item.second;
    self.attr("logger").attr("debug")("Retrieved info of " + pyhost::str(job_id) + " : " +
                                      pyhost::str(logged));
    for (auto item : py::dict(document))
        if (!item.first.equal(py::str("next_run_time")) && !item.first.equal(py::str("job_state")))
            detail[item.first] = item.second;
    return detail;
}

// A job whose scheduling was cut off before its fields were written: its caller got an error
// and holds no handle, and it would never show in a listing, so it goes. The filter keeps a
// job whose fields arrived meanwhile.
void remove_bare_job(const Module& mod, py::handle logger, py::handle job_id) {
    py::dict filter = doc_store::match("_id", job_id);
    py::dict absent;
    absent["$exists"] = false;
    filter["jobStatus"] = absent;
    py::object result = job_records(mod).attr("delete_one")(filter);
    doc_store::require_acknowledged(result);
    logger.attr("warning")("Removed job " + pyhost::quote_repr(job_id) +
                           ": its scheduling did not complete, its document holds no job fields.");
}

}  // namespace

py::object get_scheduled_job(const Module& mod, Call& c) {
    py::object self = c.self(), job_id = c["job_id"];
    if (job_id.is_none())
        return guard([&]() { return listing(mod, self); },
                     [&](const Failure& f) -> py::object {
                         return doc_store::failure_text(self.attr("logger"),
                                                        "Error at fetching scheduled jobs ", f);
                     });
    return guard([&]() { return single_job(mod, self, job_id); },
                 [&](const Failure& f) -> py::object {
                     return doc_store::failure_text(self.attr("logger"),
                                                    "Error at fetching details ", f);
                 });
}

py::object set_scheduled_job(const Module& mod, Call& c) {
    py::object self = c.self(), state = c["job_state"], status = c["jobStatus"], sched = c["sched"];
    // A job that stays paused is added without a next run time, so it cannot run in between.
    bool paused = keeps_paused(status);
    py::dict settings = job_settings(mod);
    for (const char* key : {"func", "args", "trigger", "id", "name"}) {
        py::object value = state[py::str(key)];
        settings[key] = value;
    }
    if (paused) settings["next_run_time"] = py::none();
    py::object job = sched.attr("add_job")(**settings);
    return guard(
        [&]() -> py::object {
            if (!paused && !truthy(sched.attr("running"))) sched.attr("start")();
            return job_handle(job, state[py::str("id")], status);
        },
        [&](const Failure& f) -> py::object {
            return doc_store::failure_text(self.attr("logger"), "Cannot start the job ", f);
        });
}

py::object restore_scheduled_job(const Module& mod, Call& c) {
    py::object self = c.self(), sched = c["scheduler"];
    py::object logger = self.attr("logger");
    py::object restored = self.attr("job_config").attr("copy")();
    return guard(
        [&]() -> py::object {
            // Read whole before any is restored: the loop may remove a document.
            py::list documents(job_records(mod).attr("find")(
                py::dict(), doc_store::projection({"_id", "job_state", "jobStatus"})));
            for (py::handle document : documents) {
                if (sched.is_none()) raise(PyExc_TypeError, "no scheduler to add the stored jobs to");
                // A document that cannot be restored is logged and passed over; the others
                // are restored all the same.
                guard(
                    [&]() -> py::object {
                        if (document.contains("job_state") && !document.contains("jobStatus")) {
                            remove_bare_job(mod, logger, document["_id"]);
                            return py::none();
                        }
                        if (!document.contains("job_state"))
                            raise(PyExc_LookupError, "its document holds no job state");
                        py::object state = mod("pickle").attr("loads")(document["job_state"]);
                        py::object handle = self.attr("set_scheduled_job")(
                            state, document["jobStatus"], **kwargs({{"sched", sched}}));
                        if (py::isinstance<py::str>(handle)) raise(PyExc_RuntimeError, handle);
                        restored[handle["jobId"]] = handle;
                        return py::none();
                    },
                    [&](const Failure& f) -> py::object {
                        log_exception(logger, "Could not restore job " + pyhost::quote_str(document["_id"], pyhost::kValueLimit) +
                                                  ": " + f.brief(), f);
                        return py::none();
                    });
            }
            if (py::len(restored) > 0)
                logger.attr("debug")("Retrieved scheduled jobs from db: " +
                                     pyhost::str(py::list(restored.attr("keys")())));
            else
                logger.attr("debug")("No Jobs are scheduled !");
            return restored;
        },
        [&](const Failure& f) -> py::object {
            return doc_store::failure_text(logger, "Error at fetching scheduled jobs ", f);
        });
}

}  // namespace jobs
