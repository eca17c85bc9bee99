/*
 * Cuts UTF-8 text to a character limit by counting lead bytes. bounded_text keeps the prefix that
 * ends where character number limit minus the mark's length begins, then appends the mark.
 */
#include "kernels/bounded_text.hpp"

namespace ov::kernels {

namespace {

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Byte offset just past the first `n` characters of `utf8` (its size when it has fewer).
std::size_t prefix_bytes(std::string_view utf8, std::size_t n) {
    std::size_t i = 0, seen = 0;
    while (i < utf8.size()) {
        if (!continuation(static_cast<unsigned char>(utf8[i]))) {
            // Returning at the n-th lead byte, before it is counted, ends the prefix on a
            // character boundary. For example "héllo" with n = 2 gives 3: one byte for h and two
            // for é.
            if (seen == n) return i;
            ++seen;
        }
        ++i;
    }
    return utf8.size();
}

}  // namespace

std::size_t character_count(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i)
        if (!continuation(static_cast<unsigned char>(utf8[i]))) ++count;
    return count;
}

std::string bounded_text(std::string_view utf8, std::size_t limit) {
    if (character_count(utf8) <= limit) return std::string(utf8);
    if (limit <= kCutMark.size()) return std::string(kCutMark.substr(0, limit));
    std::string out(utf8.substr(0, prefix_bytes(utf8, limit - kCutMark.size())));
    out += kCutMark;
    return out;
}

}  // namespace ov::kernels
