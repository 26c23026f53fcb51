#pragma once
// Watching the board after the run: what its application says, as it says it.
#include "app/reporter.hpp"
#include "link/serial_port.hpp"

namespace vorla {

// Copies every byte the board sends to standard output, at `monitor_rate`
// (the line is set to it first when it differs from `run_rate`), until an
// interrupt asks to stop; that is the monitor's normal end. A port that goes
// away ends it with Fatal, as everywhere else.
void monitor_line(SerialPort& port, int run_rate, int monitor_rate, Reporter& reporter);

}  // namespace vorla
