// Unpacking of one model bundle into a new model folder.
//
// Unpacking writes regular files and folders only, and only inside the new model folder:
// members with an absolute path or a ".." part, links, devices and pipes are skipped, and
// nothing is written through a link standing in the folder. An archive whose members all
// sit under one folder named like the archive gives that folder's content.
//
// Limits: the total unpacked size, the number of members and the ratio of unpacked to
// packed size are settings (environment variables) with defaults a host can raise. The
// sizes and the count an archive lists are checked before anything is written, and the bytes
// actually written are counted against the same limits while writing.
#include "bundle_slot_internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pyhost;

namespace bundle_slot {

namespace {

constexpr std::int64_t kDefaultMaxBytes = 10LL * 1024 * 1024 * 1024;   // 10 GiB
constexpr std::int64_t kDefaultMaxMembers = 100000;
constexpr double kDefaultMaxRatio = 200.0;
constexpr std::int64_t kChunk = 1 << 20;

// A positive number from the environment variable `name`, or `fallback` when it is unset or
// empty; anything else is a ValueError naming the setting.
double setting(const Module& mod, const char* name, double fallback, bool whole) {
    py::object text = mod("os").attr("environ").attr("get")(name);
    if (text.is_none() || py::len(text) == 0) return fallback;
    double value = 0.0;
    bool readable = true;
    try {
        py::object number = builtin(whole ? "int" : "float")(text.attr("strip")());
        value = py::cast<double>(builtin("float")(number));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
        readable = false;
    }
    if (!readable || !std::isfinite(value) || value <= 0.0)
        raise(PyExc_ValueError, std::string("The setting ") + name + " must be " +
                                    (whole ? "a whole number" : "a number") + " above 0, not " +
                                    pyhost::repr(text) + ".");
    return std::min(value, 9.0e18);   // beyond any size a disk holds; keeps the count in range
}

enum class MemberKind { folder, file, other };

struct Member {
    py::object name;                 // the member's path in the archive
    MemberKind kind;
    py::object source;               // for a file: the archive member to read
    std::vector<py::object> parts;   // its path below the model folder
    bool outside = false;            // absolute, or holding a ".." part
};

// Splits a member's path into the parts below the model folder; "." and empty parts drop
// out, so the archive's own root (".", "./") has no parts at all.
void split_member(Member& m) {
    py::str text = py::str(m.name);
    if (truthy(text.attr("startswith")("/"))) {
        m.outside = true;
        return;
    }
    for (py::handle part : text.attr("split")("/")) {
        if (part.equal(py::str(".."))) {
            m.outside = true;
            m.parts.clear();
            return;
        }
        if (py::len(part) == 0 || part.equal(py::str("."))) continue;
        m.parts.push_back(py::reinterpret_borrow<py::object>(part));
    }
}

// When every member sits under one folder named like the archive, that folder's content is
// the bundle: the folder's own part is dropped from every member.
void drop_own_folder(std::vector<Member>& members, const std::vector<py::object>& own_names) {
    bool any = false;
    for (const Member& m : members) {
        if (m.outside || m.parts.empty()) continue;
        bool own = false;
        for (const py::object& name : own_names) own = own || m.parts.front().equal(name);
        if (!own || (m.parts.size() == 1 && m.kind != MemberKind::folder)) return;
        any = true;
    }
    if (!any) return;
    for (Member& m : members)
        if (!m.outside && !m.parts.empty()) m.parts.erase(m.parts.begin());
}

class Unpacking {
public:
    Unpacking(const Module& mod, py::handle archive, py::handle folder, const UnpackLimits& limits)
        : mod_(mod), archive_(py::reinterpret_borrow<py::object>(archive)),
          folder_(py::reinterpret_borrow<py::object>(folder)), limits_(limits),
          packed_(py::cast<std::int64_t>(mod("os").attr("path").attr("getsize")(archive))) {}

    // One more member listed; refused past the member limit.
    void count_member() {
        if (++members_ > limits_.max_members)
            refuse("holds more than " + std::to_string(limits_.max_members) + " members",
                   kMaxMembersSetting);
    }

    // The sizes the archive lists, before anything is written.
    void check_listed(const std::vector<Member>& members, const std::vector<std::int64_t>& sizes) {
        std::int64_t total = 0;
        for (size_t i = 0; i < members.size(); ++i) {
            if (members[i].kind != MemberKind::file) continue;
            total = add(total, sizes[i]);
        }
    }

    void write(const Member& member, const py::object& open_source) {
        // The archive's own root, or the folder named like the archive: nothing to write.
        if (!member.outside && member.parts.empty() && member.kind == MemberKind::folder) return;
        py::object target = member.outside || member.parts.empty() ? py::none() : target_of(member);
        if (member.kind == MemberKind::other || target.is_none()) {
            mod_("logger").attr("warning")(py::str("Archive member skipped (a link, a device, or a path "
                                                   "outside the model folder): ") + py::str(member.name));
            return;
        }
        py::object os = mod_("os");
        py::dict exist_ok = kwargs({{"exist_ok", py::bool_(true)}});
        if (member.kind == MemberKind::folder) {
            os.attr("makedirs")(target, **exist_ok);
            return;
        }
        os.attr("makedirs")(os.attr("path").attr("dirname")(target), **exist_ok);
        closing(open_source(member.source), [&](py::object source) {
            return closing(builtin("open")(target, "wb"), [&](py::object destination) {
                for (;;) {
                    py::object chunk = source.attr("read")(kChunk);
                    std::int64_t size = static_cast<std::int64_t>(py::len(chunk));
                    if (size == 0) break;
                    written_ = add(written_, size);
                    destination.attr("write")(chunk);
                }
                return py::none();
            });
        });
    }

private:
    // total + size, refused when it passes the size limit or the ratio limit.
    std::int64_t add(std::int64_t total, std::int64_t size) {
        if (size < 0) size = 0;
        if (size > limits_.max_bytes || total > limits_.max_bytes - size)
            refuse("unpacks to more than " + std::to_string(limits_.max_bytes) + " bytes", kMaxBytesSetting);
        total += size;
        if (static_cast<double>(total) > limits_.max_ratio * static_cast<double>(packed_))
            refuse("unpacks to more than " + py::cast<std::string>(builtin("format")(limits_.max_ratio, "g")) +
                       " times its packed size of " + std::to_string(packed_) + " bytes",
                   kMaxRatioSetting);
        return total;
    }

    [[noreturn]] void refuse(const std::string& what, const char* setting) const {
        py::object name = mod_("os").attr("path").attr("basename")(archive_);
        raise(PyExc_ValueError, "The archive " + pyhost::repr(name) + " " + what + ", past the limit " +
                                    setting + "; it is not imported.");
    }

    // The member's path inside the folder, or None when it would pass through a link.
    py::object target_of(const Member& member) const {
        py::object path = mod_("os").attr("path");
        py::object target = folder_;
        for (const py::object& part : member.parts) {
            target = path.attr("join")(target, part);
            if (truthy(path.attr("islink")(target))) return py::none();
        }
        return target;
    }

    const Module& mod_;
    py::object archive_, folder_;
    UnpackLimits limits_;
    std::int64_t packed_;
    std::int64_t members_ = 0;
    std::int64_t written_ = 0;
};

// Checks what the archive lists, then writes its members; `open_source` opens a member.
void write_members(Unpacking& unpacking, std::vector<Member>& members, const std::vector<std::int64_t>& sizes,
                   const std::vector<py::object>& own_names, const py::object& open_source) {
    unpacking.check_listed(members, sizes);
    for (Member& m : members) split_member(m);
    drop_own_folder(members, own_names);
    for (const Member& m : members) unpacking.write(m, open_source);
}

void unpack_zip(const Module& mod, Unpacking& unpacking, py::handle archive,
                const std::vector<py::object>& own_names) {
    py::object stat = mod("stat");
    closing(mod("zipfile").attr("ZipFile")(archive), [&](py::object zip) {
        std::vector<Member> members;
        std::vector<std::int64_t> sizes;
        for (py::handle info : zip.attr("infolist")()) {
            unpacking.count_member();
            py::object mode = info.attr("external_attr").attr("__rshift__")(16);
            py::object type = stat.attr("S_IFMT")(mode);
            MemberKind kind = truthy(info.attr("is_dir")()) ? MemberKind::folder : MemberKind::file;
            if (truthy(type) && !truthy(stat.attr("S_ISREG")(mode)) && !truthy(stat.attr("S_ISDIR")(mode)))
                kind = MemberKind::other;   // links, devices, pipes
            members.push_back({info.attr("filename"), kind, py::reinterpret_borrow<py::object>(info), {}});
            sizes.push_back(py::cast<std::int64_t>(info.attr("file_size")));
        }
        write_members(unpacking, members, sizes, own_names, zip.attr("open"));
        return py::none();
    });
}

void unpack_tar(const Module& mod, Unpacking& unpacking, py::handle archive, const char* mode,
                const std::vector<py::object>& own_names) {
    closing(mod("tarfile").attr("open")(archive, mode), [&](py::object tar) {
        std::vector<Member> members;
        std::vector<std::int64_t> sizes;
        // Member by member, so that an archive of too many members is refused as soon as
        // the count passes the limit.
        for (py::handle info : tar) {
            unpacking.count_member();
            MemberKind kind = truthy(info.attr("isdir")())   ? MemberKind::folder
                              : truthy(info.attr("isreg")()) ? MemberKind::file
                                                             : MemberKind::other;
            members.push_back({info.attr("name"), kind, py::reinterpret_borrow<py::object>(info), {}});
            sizes.push_back(py::cast<std::int64_t>(info.attr("size")));
        }
        write_members(unpacking, members, sizes, own_names, tar.attr("extractfile"));
        return py::none();
    });
}

}  // namespace

UnpackLimits unpack_limits(const Module& mod) {
    UnpackLimits limits;
    limits.max_bytes = static_cast<std::int64_t>(
        setting(mod, kMaxBytesSetting, static_cast<double>(kDefaultMaxBytes), true));
    limits.max_members = static_cast<std::int64_t>(
        setting(mod, kMaxMembersSetting, static_cast<double>(kDefaultMaxMembers), true));
    limits.max_ratio = setting(mod, kMaxRatioSetting, kDefaultMaxRatio, false);
    return limits;
}

const char* archive_kind(py::handle archive) {
    py::object name = py::str(archive).attr("lower")();
    auto ends = [&](const char* suffix) { return truthy(name.attr("endswith")(suffix)); };
    if (ends(".zip")) return "zip";
    if (ends(".tar.gz") || ends(".tgz")) return "r:gz";
    if (ends(".tar.bz2")) return "r:bz2";
    if (ends(".tar.xz")) return "r:xz";
    return nullptr;
}

void unpack(const Module& mod, py::handle archive, py::handle folder,
            const std::vector<py::object>& own_names, const UnpackLimits& limits) {
    const char* kind = archive_kind(archive);
    if (!kind) raise(mod("shutil").attr("ReadError"), "Unknown archive format " + pyhost::repr(archive));
    Unpacking unpacking(mod, archive, folder, limits);
    if (std::string(kind) == "zip") unpack_zip(mod, unpacking, archive, own_names);
    else unpack_tar(mod, unpacking, archive, kind, own_names);
}

}  // namespace bundle_slot
