/*
 * Tests run_side_by_side, which calls a function once for each index below a count and passes a
 * thrown exception back to the caller. The counters are atomic because pieces may run at the same
 * time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "kernels/side_by_side.hpp"

using ov::kernels::run_side_by_side;

TEST(SideBySide, EveryPieceRunsExactlyOnce) {
    for (std::size_t count : {0u, 1u, 7u, 1000u}) {
        std::vector<std::atomic<int>> runs(count);
        run_side_by_side(count, [&](std::size_t j) { runs[j].fetch_add(1); });
        for (std::size_t j = 0; j < count; ++j) EXPECT_EQ(runs[j].load(), 1) << "piece " << j << " of " << count;
    }
}

TEST(SideBySide, AFailureReachesTheCaller) {
    std::atomic<int> finished{0};
    EXPECT_THROW(run_side_by_side(200,
                                  [&](std::size_t j) {
                                      if (j == 17) throw std::runtime_error("piece 17 failed");
                                      finished.fetch_add(1);
                                  }),
                 std::runtime_error);
    // Pieces other than 17 may or may not run after the failure, so only an upper bound is
    // checked.
    EXPECT_LE(finished.load(), 199);
}
