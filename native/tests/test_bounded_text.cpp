/*
 * Tests bounded_text, which cuts UTF-8 text to a number of characters and ends it with a three-dot
 * mark, and character_count, which counts code points.
 */
#include <gtest/gtest.h>

#include <string>

#include "kernels/bounded_text.hpp"

using namespace ov::kernels;

TEST(BoundedText, CutsOnCharactersWithTheMark) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const std::string long_text(1000, 'x');
    // Limits count characters, not bytes. A cut text gives three of them to "...", so "shorter" at
    // 5 keeps two. Under three, the mark itself is shortened, and a limit of 0 gives an empty
    // string.
    const Case cases[] = {
        {"", 5, ""},
        {"short", 5, "short"},                        // exactly the limit: unchanged
        {"shorter", 5, "sh..."},                      // the mark counts in the limit
        {long_text, 10, "xxxxxxx..."},
        {"\xc3\xa9t\xc3\xa9 \xc3\xa9t\xc3\xa9", 7, "\xc3\xa9t\xc3\xa9 \xc3\xa9t\xc3\xa9"},  // 7 characters, 11 bytes
        {"\xc3\xa9t\xc3\xa9 \xc3\xa9t\xc3\xa9", 6, "\xc3\xa9t\xc3\xa9..."},  // never half a character
        {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac..."},
        {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 4, "\xf0\x9f\x98\x80..."},
        {"abcdef", 3, "..."},
        {"abcdef", 2, ".."},
        {"abcdef", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bounded_text(c.text, c.limit), c.expected) << c.text.substr(0, 20) << " / " << c.limit;
        // Whatever the case, the result, mark included, never has more characters than the limit.
        EXPECT_LE(character_count(bounded_text(c.text, c.limit)), c.limit);
    }
}

TEST(BoundedText, CountsCodePoints) {
    EXPECT_EQ(character_count(""), 0u);
    EXPECT_EQ(character_count("abc"), 3u);
    // A 2-byte, a 3-byte and a 4-byte character: 9 bytes, 3 code points.
    EXPECT_EQ(character_count("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), 3u);
}
