#pragma once
// The line a pass shows on a terminal, rewritten in place as pages go by:
// the pass's own words and page address, a bar, the percentage, pages done
// of pages, the rate and the time left; at the end the same line with the
// pass's total time. Pure text, so its shape is tested without a terminal.
#include <string>

#include "app/reporter.hpp"

namespace vorla {

struct PassProgress {
    Pass pass = Pass::write;
    int pages = 0;       // in the pass
    int done = 0;        // pages done so far
    int address = 0;     // the page last named
    double seconds = 0;  // since the pass started
};

// Any width: the line is never cut for one the terminal did not tell.
constexpr int ANY_WIDTH = 0;

// The line while the pass runs (no line end: the next one overwrites it),
// narrower than `columns`: the fewer fields that fit, down to the
// percentage alone, as a line that wraps would draw a new line at every
// update.
std::string progress_line(const PassProgress& progress, int columns = ANY_WIDTH);

// The pass's last line, with its total time (no line end), as narrow.
std::string finished_line(const PassProgress& progress, int columns = ANY_WIDTH);

}  // namespace vorla
