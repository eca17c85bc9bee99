/*
 * Tests join_marked_names, which, for each row of a row-major mark matrix, joins the names of the
 * marked columns with a separator.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/marked_names.hpp"

using ov::kernels::join_marked_names;

TEST(JoinMarkedNames, JoinsMarkedColumnsInColumnOrder) {
    std::vector<std::string> names{"a", "b", "c"};
    // Four rows of three marks, one row per line.
    std::vector<std::uint8_t> marks{1, 0, 1,   //
                                    0, 0, 0,   //
                                    0, 1, 0,   //
                                    1, 1, 1};
    auto labels = join_marked_names(marks, 4, names, ",");
    EXPECT_EQ(labels, (std::vector<std::string>{"a,c", "", "b", "a,b,c"}));
}

TEST(JoinMarkedNames, AnyNonZeroMarksAndNamesAreKeptWhole) {
    std::vector<std::string> names{"x,y", "", "z"};
    std::vector<std::uint8_t> marks{2, 1, 0};
    // A mark of 2 counts. The comma inside "x,y" is not escaped, and the empty name still adds its
    // separator, giving "x,y;".
    EXPECT_EQ(join_marked_names(marks, 1, names, ";"), (std::vector<std::string>{"x,y;"}));
}

TEST(JoinMarkedNames, NoColumnsGiveEmptyLabels) {
    std::vector<std::string> names;
    std::vector<std::uint8_t> marks;
    // With no columns, every row gets an empty label; zero rows give no labels.
    EXPECT_EQ(join_marked_names(marks, 3, names, ","), (std::vector<std::string>(3)));
    EXPECT_TRUE(join_marked_names(marks, 0, names, ",").empty());
}

TEST(JoinMarkedNames, RejectsMismatchedSizes) {
    std::vector<std::string> names{"a", "b"};
    std::vector<std::uint8_t> marks{1, 0, 1};
    // Three marks do not fit 2 rows times 2 names.
    EXPECT_THROW(join_marked_names(marks, 2, names, ","), std::invalid_argument);
}
