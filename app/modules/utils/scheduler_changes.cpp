// Scheduling a job, giving it a new rule, and its state changes (pause, resume, remove).
#include "scheduler_internal.hpp"

using namespace pyhost;

namespace jobs {

namespace {

py::object cron_trigger(const Module& mod, py::handle job_data) {
    return mod("CronTrigger").attr("from_crontab")(job_data[py::str("rule")]);
}

// Takes a job that could not be recorded out of the scheduler and its store again.
void withdraw(py::handle self, py::handle job) {
    guard(
        [&]() -> py::object { return job.attr("remove")(); },
        [&](const Failure& f) -> py::object {
            log_exception(self.attr("logger"),
                          "could not withdraw job " + pyhost::quote_str(job.attr("id"), pyhost::kValueLimit) + ": " + f.brief(), f);
            return py::none();
        });
}

}  // namespace

py::object schedule_job(const Module& mod, Call& c) {
    py::object self = c.self(), job_data = c["job_data"];
    py::object job;
    // The job is added paused (no next run time), so it never runs before the host resumes it.
    py::object failed = guard(
        [&]() -> py::object {
            py::object trigger = cron_trigger(mod, job_data);
            py::object job_id = job_data[py::str("job_id")];
            doc_store::require_text_id(job_id, "job id");
            py::object name = job_data[py::str("jobName")];
            py::dict settings = job_settings(mod);
            py::list args;
            args.append(c["function_args"]);
            settings["args"] = args;
            settings["trigger"] = trigger;
            settings["id"] = job_id;
            settings["name"] = name;
            settings["next_run_time"] = py::none();
            job = c["sched"].attr("add_job")(c["function"], **settings);
            return py::object();
        },
        [&](const Failure& f) {
            return doc_store::failure_text(self.attr("logger"), "Error at scheduling job: ", f);
        });
    if (failed) return failed;

    return guard(
        [&]() -> py::object {
            job_data[py::str("jobStatus")] = kCreated;
            job_data[py::str("createdBy")] = doc_store::new_object_id();
            job_data[py::str("createdAt")] = doc_store::local_now();
            job_data[py::str("scheduledAt")] = py::none();
            job_data[py::str("pausedAt")] = doc_store::local_now();
            job_data[py::str("resumedAt")] = py::none();
            job_data[py::str("task")] = py::list();
            py::object job_id = job.attr("id");
            store_fields(mod, job_id, job_data);
            job_data[py::str("job")] = job;
            job_data[py::str("jobId")] = job_id;
            return job_data;
        },
        [&](const Failure& f) {
            // No job without its record: the half-made job goes again.
            py::object text = doc_store::failure_text(self.attr("logger"), "Cannot start the job ", f);
            withdraw(self, job);
            return text;
        });
}

py::object update_job(const Module& mod, Call& c) {
    py::object self = c.self(), job_id = c["job_id"], new_data = c["job_config"];
    return guard(
        [&]() -> py::object {
            py::object job = mapped_job(self, job_id);
            py::object trigger = cron_trigger(mod, new_data);
            py::object name = new_data[py::str("jobName")];  // required, as the rule is
            (void)name;  // the scheduler keeps the name the job was added with
            py::dict filter = doc_store::match("_id", job_id);
            py::dict only_status = doc_store::projection({"jobStatus"});
            // The status the record will hold once the new data are written decides whether
            // the job stays paused; a paused job gets its new trigger without a next run time,
            // so it cannot run in between.
            py::object stored = job_records(mod).attr("find_one")(filter, only_status);
            py::object status = py::none();
            if (new_data.contains(py::str("jobStatus")))
                status = new_data[py::str("jobStatus")];
            else if (!stored.is_none())
                status = stored.attr("get")("jobStatus");
            if (keeps_paused(status))
                job.attr("modify")(**kwargs({{"trigger", trigger}, {"next_run_time", py::none()}}));
            else
                job.attr("reschedule")(**kwargs({{"trigger", trigger}}));
            self.attr("logger").attr("info")("job has been modified: " + pyhost::str(job_id));
            store_fields(mod, job_id, new_data);

            py::object record = job_records(mod).attr("find_one")(filter, only_status);
            if (record.is_none()) return py::none();
            return job_handle(job, job_id, record.attr("get")("jobStatus"));
        },
        [&](const Failure& f) {
            return doc_store::failure_text(self.attr("logger"), "error at updating job: ", f);
        });
}

namespace {

// Pauses or resumes the mapped job and records its new status and times (`stamp` adds the
// times); the write is checked, so a status the database did not take is a failure. The step
// that lets a job run comes last: a pause stops the job before its status is written, a
// resume writes the status before the job gets its next run time, so a write that is lost
// in between never leaves a job that runs while its record says it is paused. The status
// goes only into the document of a job that exists: a job removed meanwhile (the caller's
// map still holds it) is answered in words and leaves no document behind.
py::object change_state(const Module& mod, Call& c, const char* action, const char* status,
                        const char* logged, const char* failure, bool record_first,
                        const std::function<void(py::dict&)>& stamp) {
    py::object self = c.self(), job_id = c["job_id"];
    return guard(
        [&]() -> py::object {
            py::object job = mapped_job(self, job_id);
            py::dict fields;
            fields["jobStatus"] = status;
            stamp(fields);
            if (record_first) store_existing_fields(mod, job_id, fields);
            try {
                job.attr(action)();
            } catch (py::error_already_set& e) {
                if (e.matches(mod("JobLookupError"))) raise_job_gone(job_id);
                throw;
            }
            self.attr("logger").attr("info")(pyhost::str(job_id) + logged);
            if (!record_first) store_existing_fields(mod, job_id, fields);
            return job_handle(job, job_id, py::str(status));
        },
        [&](const Failure& f) {
            return doc_store::failure_text(self.attr("logger"), failure, f);
        });
}

}  // namespace

py::object pause_job(const Module& mod, Call& c) {
    return change_state(mod, c, "pause", kInactive, " has been paused.", "error at pausing job ", false,
                        [](py::dict& fields) { fields["pausedAt"] = doc_store::local_now(); });
}

py::object resume_job(const Module& mod, Call& c) {
    return change_state(mod, c, "resume", kActive, " has been resumed.", "error at resuming job: ", true,
                        [&c](py::dict& fields) {
                            fields["resumedAt"] = doc_store::local_now();
                            if (truthy(c["scheduled"])) fields["scheduledAt"] = doc_store::local_now();
                        });
}

py::object remove_job(const Module& mod, Call& c) {
    py::object self = c.self(), job_id = c["job_id"];
    return guard(
        [&]() -> py::object {
            py::object job = mapped_job(self, job_id);
            job.attr("remove")();
            // Every monitor and every retraining that names the job loses the link: a record
            // left pointing at a removed job would be run or shown against a job that is gone.
            py::dict filter = doc_store::match("jobId", job_id);
            py::dict unset, update;
            unset["jobId"] = "";
            update["$unset"] = unset;
            py::object db = mod("db");
            doc_store::require_acknowledged(db.attr("monitor").attr("update_many")(filter, update));
            doc_store::require_acknowledged(db.attr("retrain").attr("update_many")(filter, update));
            self.attr("logger").attr("info")("Job " + pyhost::str(job_id) + " has been removed.");
            return job_handle(job, job_id, py::str(kRemoved));
        },
        [&](const Failure& f) {
            return doc_store::failure_text(self.attr("logger"),
                                           "error at removing job from db: ", f);
        });
}

}  // namespace jobs
