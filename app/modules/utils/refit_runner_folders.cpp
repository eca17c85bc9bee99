// Putting a retrained model's folder in place so that a killed process never leaves a
// mixed folder behind, and settling what a killed or cut-off run left.
//
// A run prepares the whole new folder in "models/.retraining/<folder>" and then puts it in
// place with one rename: over a deployed folder by exchanging the two folders (the kernel's
// atomic exchange), or under a new name. While it works it holds a lock on its note,
// "models/.retraining/<folder>.json", which says what it is doing. A note nobody holds
// belongs to a run that ended without finishing; the next run reads it, looks at the model
// record and at the folders, and brings the folder in line with the record before it starts.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "refit_runner_internal.hpp"

#include "pyhost/doc_store.hpp"

namespace refit_runner {

using namespace pyhost;

namespace {

constexpr const char* kWorkFolder = ".retraining";
constexpr const char* kNoteSuffix = ".json";
constexpr const char* kTemporarySuffix = ".tmp";
constexpr const char* kAsideSuffix = ".aside";

[[noreturn]] void raise_os_error(const std::string& path) {
    py::str name(path);
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The folder's identity (device and inode), which tells the old folder from the new one.
std::string identity(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) raise_os_error(path);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

void rename_path(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) raise_os_error(from);
}

bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

void fsync_folder(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void write_all(int fd, const std::string& text, const std::string& path) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_os_error(path);
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}

std::string read_all(int fd, const std::string& path) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_os_error(path);
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Opens `path` and takes its lock without waiting; -1 when another run holds it or the file
// went away meanwhile (a run that settled it removes it while holding the lock).
int lock_if_left(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    struct stat held, named;
    if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
        ::close(fd);
        return -1;
    }
    return fd;
}

py::object models_collection(const Module& mod) { return mod("db")[py::str("models")]; }

// The retrain record gains the model it made, when that record still exists.
void complete_retrain_record(const Module& mod, py::handle note, py::handle record) {
    py::dict set;
    set["modelId"] = note[py::str("modelId")];
    set["retrainedAt"] = record[py::str("createdAt")];
    py::dict update;
    update["$set"] = set;
    mod("db")[py::str("retrain")].attr("update_one")(by_id(note[py::str("retrainId")]), update);
}

// Brings one unfinished run's folders in line with the model record.
void settle(const Module& mod, py::handle logger, const FolderPaths& paths, py::handle note) {
    py::object record = models_collection(mod).attr("find_one")(by_id(note[py::str("modelId")]));
    const std::string& target = paths.target;
    const std::string& other = paths.other;

    if (!truthy(note[py::str("overwrite")])) {
        // A new model: its folder stays when its record was written, and goes otherwise. Its
        // name ends with the new model's id; a note naming any other folder removes nothing.
        const std::string model_id = py::str(text_id(note[py::str("modelId")], "model id")).cast<std::string>();
        if (!ends_with(paths.folder, "-" + model_id))
            raise(builtin("ValueError"), "The note names the folder " + paths.folder +
                                             ", which is not the folder of the new model " + model_id + ".");
        if (record.is_none()) {
            remove_tree(mod, target);
            remove_tree(mod, other);
            logger.attr("info")("Removed the folder of an unfinished retraining: " + paths.folder);
            return;
        }
        if (!exists(target) && exists(other)) rename_path(other, target);
        if (!exists(target)) {
            models_collection(mod).attr("delete_many")(by_id(note[py::str("modelId")]));
            logger.attr("warning")("Removed the model record of an unfinished retraining whose folder is missing: " +
                                   paths.folder);
            return;
        }
        complete_retrain_record(mod, note, record);
        remove_tree(mod, other);
        logger.attr("info")("Completed an unfinished retraining: " + paths.folder);
        return;
    }

    // Overwriting. A swap cut off half-way (without the atomic exchange) is first put back to
    // two whole folders.
    if (exists(paths.aside)) {
        if (!exists(target)) rename_path(paths.aside, target);
        else if (!exists(other)) rename_path(paths.aside, other);
    }
    if (!exists(target))
        raise(builtin("FileNotFoundError"), "The model folder " + paths.folder +
                                                " is missing and an unfinished retraining left no copy of it.");
    const bool folder_is_new = identity(target) != py::str(note[py::str("oldFolder")]).cast<std::string>();
    const bool record_is_new = record_of_run(record, note[py::str("modelName")], note[py::str("createdAt")]);
    if (record_is_new != folder_is_new) {
        if (!exists(other))
            raise(builtin("FileNotFoundError"),
                  "The model folder " + paths.folder + " does not match its model record, and the other version "
                  "of it is missing.");
        exchange_folders(paths);
    }
    if (record_is_new) complete_retrain_record(mod, note, record);
    remove_tree(mod, other);
    logger.attr("info")(std::string(record_is_new ? "Completed" : "Undid") +
                        " an unfinished retraining of the model folder " + paths.folder);
}

}  // namespace

void remove_tree(const Module& mod, const std::string& path) {
    if (exists(path)) mod("shutil").attr("rmtree")(path);
}

FolderPaths folder_paths(const Module& mod, const std::string& folder) {
    FolderPaths paths;
    paths.folder = folder;
    paths.models = py::str(models_folder(mod, py::str(""))).cast<std::string>();
    while (paths.models.size() > 1 && paths.models.back() == '/') paths.models.pop_back();
    paths.work = paths.models + "/" + kWorkFolder;
    paths.target = paths.models + "/" + folder;
    paths.other = paths.work + "/" + folder;
    paths.aside = paths.other + kAsideSuffix;
    paths.note = paths.other + kNoteSuffix;
    return paths;
}

void exchange_folders(const FolderPaths& paths) {
    if (::renameat2(AT_FDCWD, paths.target.c_str(), AT_FDCWD, paths.other.c_str(), RENAME_EXCHANGE) == 0) return;
    if (!unsupported(errno)) raise_os_error(paths.target);
    // A file system without the exchange: three renames, each of which a later run can
    // finish or undo from the folders it finds.
    rename_path(paths.target, paths.aside);
    rename_path(paths.other, paths.target);
    rename_path(paths.aside, paths.other);
}

void move_into_place(const FolderPaths& paths) {
    if (::renameat2(AT_FDCWD, paths.other.c_str(), AT_FDCWD, paths.target.c_str(), RENAME_NOREPLACE) == 0) return;
    if (!unsupported(errno)) raise_os_error(paths.target);
    if (exists(paths.target)) {
        errno = EEXIST;
        raise_os_error(paths.target);
    }
    rename_path(paths.other, paths.target);
}

void move_aside(const FolderPaths& paths) { rename_path(paths.target, paths.other); }

std::string folder_identity(const std::string& path) { return identity(path); }

FolderNote::~FolderNote() { release(); }

void FolderNote::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void FolderNote::begin(const Module& mod, const FolderPaths& paths, py::handle note) {
    paths_ = paths;
    const std::string text = py::str(mod("json").attr("dumps")(note)).cast<std::string>();
    const std::string temporary =
        paths.note + "." + doc_store::new_object_id().cast<std::string>() + kTemporarySuffix;
    // The note is written whole and locked under a temporary name, then linked under its own
    // name, so that no one ever finds it unlocked or half-written. A run that has just
    // finished may remove the empty work folder in between: then it is made again.
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        if (::mkdir(paths.work.c_str(), 0777) != 0 && errno != EEXIST) raise_os_error(paths.work);
        fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != ENOENT || attempt >= 5)) raise_os_error(temporary);
    }
    int error = 0;
    bool taken = false;
    if (::flock(fd, LOCK_EX) != 0) {
        error = errno;
    } else {
        try {
            write_all(fd, text, temporary);
        } catch (...) {
            ::unlink(temporary.c_str());
            ::close(fd);
            throw;
        }
        ::fsync(fd);
        if (::link(temporary.c_str(), paths.note.c_str()) == 0) taken = true;
        else error = errno;
    }
    ::unlink(temporary.c_str());
    if (!taken) {
        ::close(fd);
        if (error == EEXIST)
            raise(builtin("RuntimeError"),
                  "Another retraining is writing the model folder " + paths.folder + "; try again when it ends.");
        errno = error;
        raise_os_error(paths.note);
    }
    fd_ = fd;
    fsync_folder(paths.work);
}

void FolderNote::finish() {
    if (fd_ < 0) return;
    ::unlink(paths_.note.c_str());
    release();
    ::rmdir(paths_.work.c_str());  // only when empty; another run may be using it
}

void settle_unfinished_runs(const Module& mod, py::handle self) {
    const FolderPaths base = folder_paths(mod, "");
    if (!exists(base.work)) return;
    py::object logger = self.attr("logger");
    const std::string own = py::str(self.attr("id")).cast<std::string>();
    for (auto entry : mod("os").attr("listdir")(base.work)) {
        const std::string name = py::str(entry).cast<std::string>();
        const std::string path = base.work + "/" + name;
        if (ends_with(name, kTemporarySuffix)) {
            // A note its run never got to link: nothing was done under it.
            int fd = lock_if_left(path);
            if (fd >= 0) {
                ::unlink(path.c_str());
                ::close(fd);
            }
            continue;
        }
        if (!ends_with(name, kNoteSuffix)) continue;
        int fd = lock_if_left(path);
        if (fd < 0) continue;  // its run is still at work
        const std::string folder = name.substr(0, name.size() - std::strlen(kNoteSuffix));
        if (folder.empty() || folder == "." || folder == "..") continue;
        guard(
            [&]() -> py::object {
                py::object note = mod("json").attr("loads")(read_all(fd, path));
                settle(mod, logger, folder_paths(mod, folder), note);
                ::unlink(path.c_str());
                return py::none();
            },
            [&](const Failure& failure) -> py::object {
                ::close(fd);
                fd = -1;
                const std::string message =
                    "Could not settle the unfinished retraining of the model folder " + folder + ": " + failure.brief();
                // The run's own model is read next: it must not start on an unsettled folder.
                if (folder == own) raise(builtin("RuntimeError"), message);
                log_exception(logger, message, failure);
                return py::none();
            });
        if (fd >= 0) ::close(fd);
    }
    ::rmdir(base.work.c_str());
}

}  // namespace refit_runner
