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

// The line while the pass runs (no line end: the next one overwrites it).
std::string progress_line(const PassProgress& progress);

// The pass's last line, with its total time (no line end).
std::string finished_line(const PassProgress& progress);

}  // namespace vorla
