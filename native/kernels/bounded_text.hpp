// Texts the system did not write (a library's message, a value, a file's content) cut to a
// bounded length before they go into an error or a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ov::kernels {

// The ellipsis that ends a cut text.
inline constexpr std::string_view kCutMark = "...";

// Number of characters (Unicode code points) of a UTF-8 text: the bytes that are not
// continuation bytes (10xxxxxx).
std::size_t character_count(std::string_view utf8);

// `utf8` when it holds at most `limit` characters; otherwise its first characters followed
// by kCutMark, `limit` characters in all. The cut never splits a character. A limit smaller
// than the mark gives as much of the mark as fits.
std::string bounded_text(std::string_view utf8, std::size_t limit);

}  // namespace ov::kernels
