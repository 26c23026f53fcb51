#pragma once
// Watching the board after the run, and talking to it: what its application
// says, as it says it, and what the user types or pipes, as it comes.
#include <cstdint>

#include "app/reporter.hpp"
#include "link/byte_link.hpp"

namespace vorla {

// Ctrl+], the key that ends the monitor from a terminal besides Ctrl+C.
constexpr std::uint8_t MONITOR_END_KEY = 0x1D;

// Copies every byte the board sends to the reporter, at `monitor_rate` (the
// line is set to it first when it differs from `run_rate`), and every byte
// standard input brings to the board (for a face with an input of its own,
// what its monitor_input hands over, until it says to stop); a terminal as
// standard input passes each key at once and has its settings back when the
// monitor ends. Ends,
// each a normal end that leaves the run's outcome as it was: on an
// interrupt, on the end key typed on a terminal, and when the reporter can
// no longer show what the board sends (a closed pipe). The end of piped input
// does not end it. A port that goes away ends it with Fatal, as everywhere
// else.
void monitor_line(ByteLink& line, int run_rate, int monitor_rate, Reporter& reporter);

}  // namespace vorla
