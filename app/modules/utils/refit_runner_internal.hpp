// Shared declarations of the retraining module's files.
#pragma once

#include <string>

#include "pyhost/pyhost.hpp"

namespace refit_runner {

namespace py = pybind11;

// Instance attribute that remembers whether construction took an existing retrain record
// over; the clean-up after a failed run keeps such a record.
inline constexpr const char* kTookOverRecord = "_took_over_retrain_record";

// The answer of the model registry for a write that succeeded.
inline constexpr const char* kRegistered = "Updated models info";

// ---- small helpers (refit_runner_common.cpp)

// `value` itself when it is a text; TypeError naming `what` ("retrain id") otherwise, so
// that no operator map ever reaches a database filter.
py::str text_id(py::handle value, const char* what);
// `name` when it is a text naming one entry of a folder (not empty, ".", ".." and without a
// path separator or NUL); ValueError otherwise.
py::str single_component(py::handle name, const char* what);
// Reads the request's `overwriteModel`: booleans as they are, the texts "true" and "false"
// in any case as such, other values by their truth; any other text is a ValueError.
bool wants_overwrite(py::handle value);
// The filter {"_id": id}.
py::dict by_id(py::handle id);
// The first document of a cursor, or None.
py::object first_document(py::handle cursor);
// `a == b` as Python decides it.
bool equals(py::handle a, py::handle b);
// Whether a model record (or None) is the one a run wrote: its display name and its time
// (compared as text, as the run's note keeps it) are the run's.
bool record_of_run(py::handle record, py::handle model_name, py::handle created_at);
// os.path.join(os.getcwd(), "models", name)
py::object models_folder(const pyhost::Module& mod, py::handle name);

// ---- retrain records (refit_runner_records.cpp)

py::object get_retrain_config(const pyhost::Module& mod, py::object retrain_id, py::object model_id);
py::object save_retrain_config(const pyhost::Module& mod, py::handle self, py::object retrain_id,
                               py::object data);
py::object remove_object(const pyhost::Module& mod, py::handle self, py::object retrain_id);

// ---- model folders put in place whole (refit_runner_folders.cpp)

// The paths of one model folder's replacement: `target` is "models/<folder>"; `other` the
// folder beside it under "models/.retraining" that holds the new version until it is put in
// place (and the old one afterwards, until the run ends); `note` the run's note there.
struct FolderPaths {
    std::string folder, models, work, target, other, aside, note;
};
FolderPaths folder_paths(const pyhost::Module& mod, const std::string& folder);
// Swaps `target` and `other` in one step (without the kernel's exchange: in three renames
// that settle_unfinished_runs can finish or undo).
void exchange_folders(const FolderPaths& paths);
// Renames `other` to `target`, which must not exist; and back.
void move_into_place(const FolderPaths& paths);
void move_aside(const FolderPaths& paths);
// Removes the folder tree at `path`, if anything is there (a link counts).
void remove_tree(const pyhost::Module& mod, const std::string& path);
// Device and inode of a folder, as text.
std::string folder_identity(const std::string& path);

// A run's note of the folder it is replacing, locked for as long as the run holds it. A note
// left behind (released without finish) is settled by the next run.
class FolderNote {
public:
    FolderNote() = default;
    FolderNote(const FolderNote&) = delete;
    FolderNote& operator=(const FolderNote&) = delete;
    ~FolderNote();
    // Writes and locks the note; fails when another run holds a note for the same folder.
    void begin(const pyhost::Module& mod, const FolderPaths& paths, py::handle note);
    bool active() const { return fd_ >= 0; }
    // The run is over and nothing is left to settle: the note goes.
    void finish();
    // The run ends and leaves its note for the next run to settle.
    void release();

private:
    FolderPaths paths_;
    int fd_ = -1;
};

// Settles every note whose run ended without finishing; a failure to settle this run's own
// deployed folder is raised, others are logged.
void settle_unfinished_runs(const pyhost::Module& mod, py::handle self);

// ---- the service (refit_runner_service.cpp)

void construct(const pyhost::Module& mod, pyhost::Call& c);
py::object retrain_model(const pyhost::Module& mod, py::handle self, py::object retraining_data);

// ---- one run's values, handed from stage to stage

struct Run {
    py::object retrain_config;
    py::object inverse_log_value;
    py::object model;
    py::object model_folder_path;
    py::object prepped_dict;
    py::object y_pred;
    py::object performance_metrics;
    py::object html_string;
};

// Reads the record, refits; a text (a missing record or the refit's own answer) ends the run
// and is returned, None lets it go on (refit_runner_refit.cpp).
py::object refit(const pyhost::Module& mod, py::handle self, py::object retraining_data, Run& run);
// Predicts and scores the hold-out rows (refit_runner_scoring.cpp).
void score_holdout(const pyhost::Module& mod, py::handle self, Run& run);

// What registration decided, for the result and for undoing a failed run.
struct Registration {
    py::object model_id;
    py::object model_name;
};
// Gives the model its id, folder and name, writes its files, registers it and completes the
// retrain record; on failure undoes its own writes before the error goes on
// (refit_runner_register.cpp).
Registration register_model(const pyhost::Module& mod, py::handle self, Run& run);

}  // namespace refit_runner
