#pragma once
// The shortest time a run could possibly take, from what actually crossed the
// line in it.
//
// The exchange is strictly request/reply: the host sends a frame, the device
// takes it in at line speed, programs the page if it was a write, and answers
// at line speed (after a hold, on a board behind an adapter that holds short
// replies back); then the host pauses, if its pacing has pauses. Bytes in the
// two directions could in principle overlap on a full-duplex line, but in
// this protocol they never do, and nothing else happens while the line is
// busy or the host pauses. So the floor is a plain sum:
//
//   floor = (bytes to the device + bytes from the device) x 10 bit times
//         + written pages x (device programming time + host pauses after a write)
//         + read pages x host pause after a read
//         + replies x the device's reply hold
//
// Bytes to the device are every byte the device received: the sync bytes
// (logged as noise), the six header bytes of each frame and the 32 data bytes
// of each write. Bytes from the device are every byte it sent. A byte is 10 bit
// times: start bit, 8 data bits, stop bit.
#include <string>
#include <vector>

namespace vorla::bench {

constexpr double MS = 1e-3;  // one millisecond, in seconds

struct LineTraffic {
    long bytes_to_device = 0;
    long bytes_from_device = 0;
    int pages_written = 0;
    int pages_read = 0;
    int bootloader_area_reads = 0;  // of pages_read, those at the bootloader's addresses
    int replies = 0;
};

// The pauses an ideal host makes: the original pacing's fixed ones, or none
// for a host that sends each frame as soon as the previous reply is complete.
enum class HostPacing { fixed_pauses, by_replies };

// What the board adds to the line's time.
struct BoardTimes {
    double program_ms = 0;     // per written page, before its acknowledge
    double reply_hold_ms = 0;  // per reply, before the host sees it
};

// Counts the device's frame log ("noise ff", "frame ... -> ok", "tx ...").
// Throws when the device refused a frame: such a run measures nothing useful.
LineTraffic count_traffic(const std::vector<std::string>& log_lines);

double floor_seconds(const LineTraffic& traffic, int baud_rate, const BoardTimes& board, HostPacing pacing);

// 10 bit times.
double byte_seconds(int baud_rate);

}  // namespace vorla::bench
