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
//
// Zip members are decompressed here, piece by piece, whatever their method (stored, deflate,
// bzip2, LZMA): no decompressor call hands out more than one piece, so a member whose listed
// size understates what it unpacks to is refused before it takes more memory than a piece.
// A member of another method, or an encrypted one, is refused before anything is read.
#include "bundle_slot_internal.hpp"
#include "pyhost/quoting.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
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
                                    pyhost::quote_repr(text) + ".");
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

// The bytes of one file member, in pieces of at most kChunk bytes; an empty piece at its end.
class MemberReader {
public:
    virtual ~MemberReader() = default;
    virtual py::object next() = 0;
};
using OpenMember = std::function<std::unique_ptr<MemberReader>(const Member&)>;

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

    void write(const Member& member, const OpenMember& open_member) {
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
        std::unique_ptr<MemberReader> source = open_member(member);
        closing(builtin("open")(target, "wb"), [&](py::object destination) {
            for (;;) {
                py::object piece = source->next();
                std::int64_t size = static_cast<std::int64_t>(py::len(piece));
                if (size == 0) break;
                written_ = add(written_, size);
                destination.attr("write")(piece);
            }
            return py::none();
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
        raise(PyExc_ValueError, "The archive " + pyhost::quote_repr(name) + " " + what + ", past the limit " +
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

// Checks what the archive lists, then writes its members; `open_member` opens a member.
void write_members(Unpacking& unpacking, std::vector<Member>& members, const std::vector<std::int64_t>& sizes,
                   const std::vector<py::object>& own_names, const OpenMember& open_member) {
    unpacking.check_listed(members, sizes);
    for (Member& m : members) split_member(m);
    drop_own_folder(members, own_names);
    for (const Member& m : members) unpacking.write(m, open_member);
}

// Zip compression methods, by their number in the archive, that ZipMember unpacks.
constexpr int kStored = 0, kDeflated = 8, kBzip2 = 12, kLzma = 14;
constexpr std::int64_t kPackedPiece = 1 << 16;   // compressed bytes read at a time

std::string method_name(int method) {
    switch (method) {
        case 1: return "Shrink";
        case 6: return "Implode";
        case 9: return "Deflate64";
        case 93: return "Zstandard";
        case 95: return "XZ";
        case 98: return "PPMd";
        case 99: return "AES encryption";
        default: return "unknown";
    }
}

std::uint32_t little_endian(const std::string& bytes, size_t at, size_t width) {
    std::uint32_t value = 0;
    for (size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// One member of a zip archive, read from the archive file and decompressed here, piece by
// piece: each decompressor call is given at most kChunk bytes of output, and the member is
// refused as soon as it unpacks to more than the size the archive lists for it. At its end
// the size and the CRC-32 must be the listed ones.
class ZipMember final : public MemberReader {
public:
    ZipMember(const Module& mod, py::handle archive, py::handle file, py::handle info)
        : mod_(mod), archive_(mod("os").attr("path").attr("basename")(archive)),
          file_(py::reinterpret_borrow<py::object>(file)), name_(info.attr("filename")),
          method_(py::cast<int>(info.attr("compress_type"))),
          left_(py::cast<std::int64_t>(info.attr("compress_size"))),
          listed_(py::cast<std::int64_t>(info.attr("file_size"))),
          crc_listed_(info.attr("CRC")) {
        // The local header: 30 bytes, then the name and the extra field, then the data.
        file_.attr("seek")(info.attr("header_offset"));
        std::string header = py::cast<std::string>(py::bytes(file_.attr("read")(30)));
        if (header.size() < 30 || header.compare(0, 4, "PK\x03\x04") != 0) damaged("has no readable local header");
        std::int64_t skip = little_endian(header, 26, 2) + little_endian(header, 28, 2);
        file_.attr("seek")(skip, 1);
        if (method_ == kDeflated) decompressor_ = mod("zlib").attr("decompressobj")(-15);
        else if (method_ == kBzip2) decompressor_ = mod("bz2").attr("BZ2Decompressor")();
        else if (method_ == kLzma) decompressor_ = lzma_decompressor(mod("lzma"));
    }

    py::object next() override {
        if (finished_) return py::bytes();
        for (;;) {
            py::object piece = method_ == kStored ? packed(kChunk) : unpacked();
            if (piece.is_none()) return finish();
            if (py::len(piece) > 0) return take(piece);
        }
    }

private:
    // The next decompressed piece: None at the end of the member, empty when the
    // decompressor wants more input first.
    py::object unpacked() {
        if (method_ == kDeflated) {
            if (truthy(decompressor_.attr("eof"))) return py::none();
            py::object input = decompressor_.attr("unconsumed_tail");
            if (py::len(input) == 0 && left_ > 0) input = packed(kPackedPiece);
            py::object piece = decompressor_.attr("decompress")(input, kChunk);
            if (py::len(piece) > 0 || py::len(input) > 0) return piece;
            piece = decompressor_.attr("flush")();   // what inflate holds back once the input is spent
            return py::len(piece) > 0 ? piece : py::none();
        }
        if (truthy(decompressor_.attr("eof"))) return py::none();
        py::object input = py::bytes();
        if (truthy(decompressor_.attr("needs_input"))) {
            if (left_ == 0) return py::none();
            input = packed(kPackedPiece);
        }
        return decompressor_.attr("decompress")(input, kChunk);
    }

    // Up to `most` bytes of the member's packed data; None once it is spent.
    py::object packed(std::int64_t most) {
        if (left_ == 0) return py::none();
        py::object data = file_.attr("read")(std::min(most, left_));
        std::int64_t size = static_cast<std::int64_t>(py::len(data));
        if (size == 0) damaged("ends before its data does");
        left_ -= size;
        return data;
    }

    py::object take(py::object piece) {
        unpacked_ += static_cast<std::int64_t>(py::len(piece));
        if (unpacked_ > listed_)
            damaged("unpacks to more than the " + std::to_string(listed_) + " bytes the archive lists for it");
        crc_ = mod_("zlib").attr("crc32")(piece, crc_);
        return piece;
    }

    py::object finish() {
        if (unpacked_ != listed_ || !crc_.equal(crc_listed_))
            damaged("does not unpack to the " + std::to_string(listed_) +
                    " bytes and the checksum the archive lists for it");
        finished_ = true;
        return py::bytes();
    }

    // The raw LZMA decompressor of a zip member, from the member's own header: two bytes of
    // version, two of the properties' size, then the properties (lc, lp, pb in one byte and
    // the dictionary size).
    py::object lzma_decompressor(py::object lzma) {
        py::object head = packed(4);
        std::string version = head.is_none() ? std::string() : py::cast<std::string>(py::bytes(head));
        if (version.size() < 4) damaged("has no readable LZMA header");
        std::int64_t size = little_endian(version, 2, 2);
        py::object props = size >= 5 && size <= left_ ? packed(size) : py::none();
        if (props.is_none()) damaged("has no readable LZMA header");
        std::string p = py::cast<std::string>(py::bytes(props));
        unsigned bits = static_cast<unsigned char>(p[0]);
        if (bits >= 9 * 5 * 5) damaged("has no readable LZMA header");
        py::dict filter;
        filter["id"] = lzma.attr("FILTER_LZMA1");
        filter["lc"] = bits % 9;
        filter["lp"] = (bits / 9) % 5;
        filter["pb"] = bits / 45;
        // Matches reach back at most to the member's start, and more than its listed size is
        // never unpacked: a dictionary the header asks to be larger is not allocated.
        std::int64_t dictionary = std::min<std::int64_t>(little_endian(p, 1, 4), listed_ + kChunk);
        filter["dict_size"] = std::max<std::int64_t>(dictionary, 4096);
        return lzma.attr("LZMADecompressor")(**kwargs({{"format", lzma.attr("FORMAT_RAW")},
                                                       {"filters", py::make_tuple(filter)}}));
    }

    [[noreturn]] void damaged(const std::string& what) const {
        raise(mod_("zipfile").attr("BadZipFile"), "The archive " + pyhost::quote_repr(archive_) +
                                                      " is damaged: its member " + pyhost::quote_repr(name_, pyhost::kQuoteLimit) + " " +
                                                      what + "; it is not imported.");
    }

    const Module& mod_;
    py::object archive_, file_, name_;
    int method_;
    std::int64_t left_, listed_;
    py::object crc_listed_;
    py::object decompressor_;
    py::object crc_ = py::int_(0);
    std::int64_t unpacked_ = 0;
    bool finished_ = false;
};

// Refuses, before anything is read, a member that ZipMember cannot unpack.
void check_readable(const Module& mod, py::handle archive, py::handle info) {
    py::object name = mod("os").attr("path").attr("basename")(archive);
    std::string start = "The archive " + pyhost::quote_repr(name) + " holds the ";
    if (py::cast<int>(info.attr("flag_bits")) & 0x1)
        raise(PyExc_ValueError, start + "encrypted member " + pyhost::quote_repr(info.attr("filename"), pyhost::kQuoteLimit) +
                                    ", which the import cannot read; it is not imported.");
    int method = py::cast<int>(info.attr("compress_type"));
    if (method != kStored && method != kDeflated && method != kBzip2 && method != kLzma)
        raise(PyExc_ValueError, start + "member " + pyhost::quote_repr(info.attr("filename"), pyhost::kQuoteLimit) +
                                    " compressed by method " + std::to_string(method) + " (" +
                                    method_name(method) + "), which the import cannot unpack within its "
                                    "limits (it unpacks stored, deflate, bzip2 and LZMA members); it is "
                                    "not imported.");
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
            if (kind == MemberKind::file) check_readable(mod, archive, info);
            members.push_back({info.attr("filename"), kind, py::reinterpret_borrow<py::object>(info), {}});
            sizes.push_back(py::cast<std::int64_t>(info.attr("file_size")));
        }
        return closing(builtin("open")(archive, "rb"), [&](py::object file) {
            write_members(unpacking, members, sizes, own_names, [&](const Member& m) -> std::unique_ptr<MemberReader> {
                return std::make_unique<ZipMember>(mod, archive, file, m.source);
            });
            return py::none();
        });
    });
}

// A tar member, through tarfile's own reader (the whole archive is one compressed stream,
// which tarfile reads in bounded pieces).
class TarMember final : public MemberReader {
public:
    explicit TarMember(py::object source) : source_(std::move(source)) {}
    py::object next() override { return source_.attr("read")(kChunk); }

private:
    py::object source_;
};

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
        py::object extract = tar.attr("extractfile");
        write_members(unpacking, members, sizes, own_names, [&](const Member& m) -> std::unique_ptr<MemberReader> {
            return std::make_unique<TarMember>(extract(m.source));
        });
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
    if (!kind) raise(mod("shutil").attr("ReadError"), "Unknown archive format " + pyhost::quote_repr(archive, pyhost::kQuoteLimit));
    Unpacking unpacking(mod, archive, folder, limits);
    if (std::string(kind) == "zip") unpack_zip(mod, unpacking, archive, own_names);
    else unpack_tar(mod, unpacking, archive, kind, own_names);
}

}  // namespace bundle_slot
