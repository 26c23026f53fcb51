#pragma once
// Whether the simulated device keeps to line speed. A device that answered
// faster than the wire could carry the bytes would flatter the tool: its runs
// could come in under the floor without the tool being any better.
#include <string>
#include <vector>

#include "line_floor.hpp"

namespace vorla::bench {

struct PacingFigure {
    std::string exchange;
    double measured_seconds = 0;  // fastest of the repetitions
    double wire_seconds = 0;      // what the line needs, the board's programming and reply hold included
};

// Drives read and write exchanges on the device's terminal directly, with no
// pauses of the tool's in between, and times them from the host's side.
std::vector<PacingFigure> measure_device_pacing(const std::string& terminal, int baud_rate, const BoardTimes& board,
                                                int repetitions);

}  // namespace vorla::bench
