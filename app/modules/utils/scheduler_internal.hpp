// Shared by the files of app.modules.utils.scheduler.
#pragma once

#include "pyhost/doc_store.hpp"
#include "pyhost/pyhost.hpp"
#include "pyhost/quoting.hpp"

namespace jobs {

namespace py = pybind11;
using pyhost::Call;
using pyhost::Module;

// Statuses kept in a job record.
inline constexpr const char* kCreated = "created";
inline constexpr const char* kActive = "active";
inline constexpr const char* kInactive = "inactive";
inline constexpr const char* kRemoved = "removed";
inline constexpr const char* kStoreAlias = "mongodb";

// The collection that holds one document per job (job store fields and ours).
py::object job_records(const Module& mod);
// Whether a stored status keeps its job paused ("created" or "inactive", compared exactly).
bool keeps_paused(py::handle status);
// Writes `data` into the job's document ($set, created when missing). Raises when the write
// fails or the database does not acknowledge it.
void store_fields(const Module& mod, py::handle job_id, py::handle data);
// Writes `data` into the document of a job that exists ($set, never created): a job that is
// gone (removed meanwhile) is a LookupError naming it, and nothing is written.
void store_existing_fields(const Module& mod, py::handle job_id, py::handle data);
// The failure of a job the scheduler no longer holds, in words naming the job.
[[noreturn]] void raise_job_gone(py::handle job_id);
// The scheduler's job object of the caller's map entry under `job_id`.
py::object mapped_job(py::handle self, py::handle job_id);
// {job, jobId, jobStatus}
py::dict job_handle(py::handle job, py::handle job_id, py::handle status);
// The settings every job is added with; `max_instances` counts the stored jobs.
py::dict job_settings(const Module& mod);

// Method bodies.
py::object update_collection(const Module& mod, Call& c);
py::object schedule_job(const Module& mod, Call& c);
py::object update_job(const Module& mod, Call& c);
py::object pause_job(const Module& mod, Call& c);
py::object resume_job(const Module& mod, Call& c);
py::object remove_job(const Module& mod, Call& c);
py::object get_scheduled_job(const Module& mod, Call& c);
py::object set_scheduled_job(const Module& mod, Call& c);
py::object restore_scheduled_job(const Module& mod, Call& c);

}  // namespace jobs
