// Bundle import: every archive in the import folder is unpacked into a model folder named
// after it, deleted, and the folder registered as a model record.
//
// Unpacking writes regular files and folders only, and only inside the new model folder:
// members with an absolute path or a ".." part, links, devices and pipes are skipped, and
// nothing is written through a link already standing in the folder.
#include "bundle_slot_internal.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
using namespace pyhost;
namespace store = pyhost::doc_store;

namespace bundle_slot {

namespace {

enum class MemberKind { folder, file, other };

struct Member {
    py::object name;     // the member's path in the archive
    MemberKind kind;
    py::object source;   // for a file: the archive member to read
};

// The parts of a member's path below the model folder; empty when the member must not be
// written (an absolute path or a ".." part, or no name at all).
std::vector<py::object> member_parts(py::handle name) {
    py::str text = py::str(name);
    std::vector<py::object> parts;
    if (truthy(text.attr("startswith")("/"))) return parts;
    for (py::handle part : text.attr("split")("/")) {
        if (part.equal(py::str(".."))) return {};
        if (py::len(part) == 0 || part.equal(py::str("."))) continue;
        parts.push_back(py::reinterpret_borrow<py::object>(part));
    }
    return parts;
}

// The path of a member inside `folder`, or None when it would leave the folder or pass
// through a link.
py::object member_target(const Module& mod, py::handle folder, py::handle name) {
    std::vector<py::object> parts = member_parts(name);
    if (parts.empty()) return py::none();
    py::object path = mod("os").attr("path");
    py::object target = py::reinterpret_borrow<py::object>(folder);
    for (const py::object& part : parts) {
        target = path.attr("join")(target, part);
        if (truthy(path.attr("islink")(target))) return py::none();
    }
    return target;
}

void write_member(const Module& mod, py::handle folder, const Member& member, py::object open_source) {
    py::object target = member_target(mod, folder, member.name);
    if (member.kind == MemberKind::other || target.is_none()) {
        mod("logger").attr("warning")(py::str("Archive member skipped (a link, a device, or a path "
                                              "outside the model folder): ") + py::str(member.name));
        return;
    }
    py::object os = mod("os");
    py::dict exist_ok = kwargs({{"exist_ok", py::bool_(true)}});
    if (member.kind == MemberKind::folder) {
        os.attr("makedirs")(target, **exist_ok);
        return;
    }
    os.attr("makedirs")(os.attr("path").attr("dirname")(target), **exist_ok);
    closing(open_source(member.source), [&](py::object source) {
        return closing(builtin("open")(target, "wb"), [&](py::object destination) {
            return mod("shutil").attr("copyfileobj")(source, destination);
        });
    });
}

void unpack_zip(const Module& mod, py::handle archive, py::handle folder) {
    py::object stat = mod("stat");
    closing(mod("zipfile").attr("ZipFile")(archive), [&](py::object zip) {
        std::vector<Member> members;
        for (py::handle info : zip.attr("infolist")()) {
            py::object mode = info.attr("external_attr").attr("__rshift__")(16);
            py::object type = stat.attr("S_IFMT")(mode);
            MemberKind kind = truthy(info.attr("is_dir")()) ? MemberKind::folder : MemberKind::file;
            if (truthy(type) && !truthy(stat.attr("S_ISREG")(mode)) && !truthy(stat.attr("S_ISDIR")(mode)))
                kind = MemberKind::other;   // links, devices, pipes
            members.push_back({info.attr("filename"), kind, py::reinterpret_borrow<py::object>(info)});
        }
        for (const Member& m : members) write_member(mod, folder, m, zip.attr("open"));
        return py::none();
    });
}

void unpack_tar(const Module& mod, py::handle archive, py::handle folder, const char* mode) {
    closing(mod("tarfile").attr("open")(archive, mode), [&](py::object tar) {
        std::vector<Member> members;
        for (py::handle info : tar.attr("getmembers")()) {
            MemberKind kind = truthy(info.attr("isdir")())   ? MemberKind::folder
                              : truthy(info.attr("isreg")()) ? MemberKind::file
                                                             : MemberKind::other;
            members.push_back({info.attr("name"), kind, py::reinterpret_borrow<py::object>(info)});
        }
        for (const Member& m : members) write_member(mod, folder, m, tar.attr("extractfile"));
        return py::none();
    });
}

// Unpacks the archive into `folder` (made when missing); the kind of archive comes from the
// end of its name, in any case.
void unpack(const Module& mod, py::handle archive, py::handle folder) {
    py::object name = py::str(archive).attr("lower")();
    auto ends = [&](const char* suffix) { return truthy(name.attr("endswith")(suffix)); };
    const char* tar_mode = nullptr;
    bool zip = ends(".zip");
    if (ends(".tar.gz") || ends(".tgz")) tar_mode = "r:gz";
    else if (ends(".tar.bz2")) tar_mode = "r:bz2";
    else if (ends(".tar.xz")) tar_mode = "r:xz";
    if (!zip && !tar_mode)
        raise(mod("shutil").attr("ReadError"), "Unknown archive format " + pyhost::repr(archive));

    py::object os = mod("os");
    if (truthy(os.attr("path").attr("islink")(folder)))
        raise(PyExc_ValueError, "The model folder " + pyhost::repr(folder) +
                                    " is a link; the archive is not unpacked through it.");
    os.attr("makedirs")(folder, **kwargs({{"exist_ok", py::bool_(true)}}));
    if (zip) unpack_zip(mod, archive, folder);
    else unpack_tar(mod, archive, folder, tar_mode);
}

py::object read_json(py::handle path) {
    return closing(builtin("open")(path, **kwargs({{"encoding", py::str("utf-8")}})),
                   [](py::object file) { return py::module_::import("json").attr("load")(file); });
}

// The model name of a folder name "prefix-name-suffix": between the first and the last "-".
py::object model_name_of(py::handle filename) {
    py::str text = py::str(filename);
    py::object before_last = text.attr("rsplit")("-", 1)[py::int_(0)];
    py::list fragments = before_last.attr("split")("-", 1);
    if (py::len(fragments) < 2) raise(PyExc_IndexError, "list index out of range");
    return fragments[1];
}

py::object create_model_config(const Module& mod, Call& c) {
    py::object filename = c["filename"];
    store::require_text_id(filename, "model folder name");
    py::object model_name = model_name_of(filename);
    if (!is_single_component(mod, filename))
        raise(PyExc_ValueError, "A model folder is named by one folder name inside \"models\", not " +
                                    pyhost::repr(filename) + ".");
    py::object new_name = model_name + py::str("-") +
                          py::str(builtin("int")(mod("time").attr("time")()));

    py::object path = mod("os").attr("path");
    py::object logger = mod("logger");
    py::object config, metadata;
    try {
        config = read_json(path.attr("join")(kModelsFolder, filename, "config.json"));
        py::object metadata_name = config["metaDataFilePath"];
        metadata = read_json(file_in_model_folder(mod, filename, metadata_name));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError) && !e.matches(PyExc_NotADirectoryError)) throw;
        Failure failure{e.type(), e.value(), e.trace() ? e.trace() : py::none()};
        return store::failure_text(logger, "file does not exist: ", failure);
    }

    py::dict record = builtin("dict")(config);
    record.attr("update")(metadata);
    record["parentModelId"] = c["parent_model_id"];
    record["modelName"] = new_name;
    record["modelDir"] = filename;
    py::object model_id = c["object_id"];
    if (model_id.is_none()) model_id = record.attr("pop")("modelId");
    store::require_text_id(model_id, "model id");

    // Registered once: a folder that a record names already is left as it is.
    py::object found = mod("get_model")(filename, py::bool_(true));
    if (PyUnicode_Check(found.ptr()))
        raise(PyExc_RuntimeError, "The model folder " + pyhost::repr(filename) +
                                      " could not be looked up: " + pyhost::str(found));
    if (found.is_none()) {
        py::object written = mod("update_models_collection")(model_id, record);
        if (!written.equal(py::str("Updated models info")))
            raise(PyExc_RuntimeError, "The model folder " + pyhost::repr(filename) +
                                          " was not registered: " + pyhost::str(written));
    }
    logger.attr("info")(py::str("Updated models info: ") + py::str(filename));
    return new_name;
}

py::object extract_file(const Module& mod, py::handle folder) {
    py::object os = mod("os");
    py::object path = os.attr("path");
    py::object logger = mod("logger");
    py::object entries = os.attr("listdir")(folder);
    for (py::handle entry : entries) {
        py::object archive = path.attr("join")(folder, entry);
        if (truthy(path.attr("isdir")(archive))) continue;
        py::tuple split = py::str(entry).attr("rpartition")(".");
        py::object extension = split[2].attr("lower")();
        if (py::len(split[1]) == 0 || !mod("ALLOWED_EXTENSIONS").contains(extension)) {
            py::str text = py::str("Unknown file format ") + py::str(entry);
            logger.attr("warning")(text);
            raise(PyExc_ValueError, text);
        }
        logger.attr("info")(py::str("Zip file to be extracted: ") + py::str(entry));
        py::object folder_name = split[0];
        // ".zip" or "...zip" would name the import folder itself or its parent.
        if (!is_single_component(mod, folder_name))
            raise(PyExc_ValueError, "The archive " + pyhost::repr(entry) +
                                        " names no model folder; it is not unpacked.");
        unpack(mod, archive, path.attr("join")(folder, folder_name));
        os.attr("remove")(archive);
        logger.attr("warning")(py::str(" Removing zip file from ") + py::str(folder) + py::str(" dir ") +
                               py::str(entry));
        mod("create_model_config")(folder_name);
    }
    return py::str("Model has been extracted");
}

}  // namespace

void define_import(const Module& mod) {
    mod.def("extract_file", {arg("path")}, [mod](Call& c) -> py::object {
        return extract_file(mod, c["path"]);
    }, "Unpacks every archive of the folder `path` into a model folder of its own, deletes "
       "it and registers the folder; \"Model has been extracted\". Failures are raised.");

    mod.def("create_model_config",
            {arg("filename"), arg("object_id", py::none()), arg("parent_model_id", py::none())},
            [mod](Call& c) -> py::object { return create_model_config(mod, c); },
            "Registers the model folder `filename` under \"models\" from its config.json and "
            "metadata file and returns the new model name; the error text when a file is "
            "missing. Other failures are raised.");
}

}  // namespace bundle_slot
