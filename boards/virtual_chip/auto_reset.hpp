#pragma once
// The board's modem lines and its auto-reset circuit. A pseudo-terminal has
// no DTR or RTS; the modem-line library (boards/modem_lines), preloaded into
// the program that opens the chip's port, keeps them and reports each change
// to the socket here. With the circuit, a capacitor from the chosen line's
// DTR#/RTS# pin to RESET turns the line going active (the pin falling) into a
// reset pulse.

#include "board_basics.hpp"
#include "core.hpp"
#include "fuses.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vchip {

enum class ResetLine { none, dtr, rts };

// "dtr", "rts" or "none"; throws BadInput for anything else.
ResetLine parse_reset_line(std::string_view text);

// The socket the modem-line library reports to; gone with the object.
class ModemSocket {
public:
    explicit ModemSocket(std::filesystem::path path);
    ~ModemSocket();
    ModemSocket(const ModemSocket&) = delete;
    ModemSocket& operator=(const ModemSocket&) = delete;

    int fd() const { return socket_.get(); }
    // The line states reported since the last call, oldest first.
    std::vector<std::uint8_t> take_reports();

private:
    std::filesystem::path path_;
    bootsim::UniqueFd socket_;
};

class AutoResetCircuit {
public:
    explicit AutoResetCircuit(ResetLine line) : line_(line) {}

    // The lines' new state (MODEM_DTR, MODEM_RTS bits); true when it makes a
    // reset pulse.
    bool lines_changed(std::uint8_t lines);

private:
    ResetLine line_;
    bool active_ = false;  // no program holds the port at power-up
};

// How long the chip stands still after a reset through its pin before its
// first instruction: the delay counter's time-out that the low fuse's SUT
// and CKSEL select (the datasheet's start-up tables, "additional delay from
// reset", at 5 V), counted at the chip's clock. Throws BadInput for a
// reserved clock selection.
Cycles reset_delay(const Fuses& fuses);

// "DTR active, RTS inactive", for the log.
std::string describe_lines(std::uint8_t lines);

}  // namespace vchip
