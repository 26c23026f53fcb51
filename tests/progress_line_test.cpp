#include "app/progress_line.hpp"

#include <gtest/gtest.h>

namespace vorla {
namespace {

TEST(ProgressLine, BarPercentagePagesRateAndTimeLeft) {
    const struct {
        PassProgress progress;
        const char* running;
        const char* finished;
    } rows[] = {
        {{Pass::write, 54, 0, 0x0000, 0.0},
         "Writing ... 0000 [................]   0%  0/54 pages  --- B/s  -:-- left",
         "Writing ... 0000 [................]   0%  0/54 pages  --- B/s  in 0.00 s"},
        {{Pass::write, 54, 27, 0x0340, 2.0},
         "Writing ... 0340 [########........]  50%  27/54 pages  432 B/s  0:02 left",
         "Writing ... 0340 [########........]  50%  27/54 pages  432 B/s  in 2.00 s"},
        {{Pass::verify, 8, 8, 0x06a0, 0.5},
         "Verifying ... 06a0 [################] 100%  8/8 pages  512 B/s  0:00 left",
         "Verifying ... 06a0 [################] 100%  8/8 pages  512 B/s  in 0.50 s"},
        // Time left rounds up: a pass is never said to be over before it is.
        {{Pass::read_back, 64, 1, 0x0020, 1.5},
         "Reading ... 0020 [................]   1%  1/64 pages  21 B/s  1:35 left",
         "Reading ... 0020 [................]   1%  1/64 pages  21 B/s  in 1.50 s"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(progress_line(row.progress), row.running);
        EXPECT_EQ(finished_line(row.progress), row.finished);
    }
}

// A line as wide as the terminal, or wider, wraps, and every update then
// draws a new line: fewer fields instead, always short of the last column.
TEST(ProgressLine, FitsTheTerminalsWidth) {
    const PassProgress half_way{Pass::write, 54, 27, 0x0340, 2.0};
    const struct {
        int columns;
        const char* running;
        const char* finished;
    } rows[] = {
        {ANY_WIDTH, "Writing ... 0340 [########........]  50%  27/54 pages  432 B/s  0:02 left",
         "Writing ... 0340 [########........]  50%  27/54 pages  432 B/s  in 2.00 s"},
        {80, "Writing ... 0340 [########........]  50%  27/54 pages  432 B/s  0:02 left",
         "Writing ... 0340 [########........]  50%  27/54 pages  432 B/s  in 2.00 s"},
        {74, "Writing ... 0340 [########........]  50%  27/54 pages  432 B/s  0:02 left",
         "Writing ... 0340 [########........]  50%  27/54 pages  432 B/s  in 2.00 s"},
        {73, "Writing ... 0340 [########........]  50%  27/54 pages  0:02 left",
         "Writing ... 0340 [########........]  50%  27/54 pages  in 2.00 s"},
        {60, "Writing ... 0340 [########........]  50%  0:02 left",
         "Writing ... 0340 [########........]  50%  in 2.00 s"},
        {40, "Writing ... 0340  50%  0:02 left", "Writing ... 0340  50%  in 2.00 s"},
        {30, "Writing ... 0340  50%", "Writing ... 0340  50%"},
        {12, "0340  50%", "0340  50%"},
        {5, "0340", "0340"},
        {1, "0", "0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.columns);
        EXPECT_EQ(progress_line(half_way, row.columns), row.running);
        EXPECT_EQ(finished_line(half_way, row.columns), row.finished);
    }
}

}  // namespace
}  // namespace vorla
