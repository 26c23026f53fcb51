#pragma once

#include "device.hpp"
#include "monotonic_time.hpp"
#include "wire.hpp"

#include <filesystem>
#include <optional>
#include <ostream>
#include <span>

namespace bootsim {

inline constexpr double DEFAULT_PROGRAM_MS = 9.0;

struct Options {
    std::optional<std::filesystem::path> flash_in;
    // A whole flash image whose bootloader area replaces the one flash_in
    // (or the default) holds: a board with that bootloader on it.
    std::optional<std::filesystem::path> bootloader;
    std::optional<std::filesystem::path> flash_out;
    std::optional<std::filesystem::path> log;
    std::optional<std::filesystem::path> link;
    bool instant = false;
    LineState line_state = LineState::fresh;
    double program_ms = DEFAULT_PROGRAM_MS;
    std::optional<unsigned> hangup_after;
    std::optional<unsigned> stall_after;
    std::optional<Nanos> stray_after;  // a stray byte this long after every reply
    Nanos reply_hold{0};               // each reply held back this long after its last byte
    Faults faults;
    bool help = false;
};

// Throws BadInput for anything it does not understand.
Options parse_options(std::span<const char* const> arguments);

void print_help(std::ostream& out);

// The flash the device starts with. Throws BadInput for a file that cannot
// be used.
Flash initial_flash(const Options& options);

}  // namespace bootsim
