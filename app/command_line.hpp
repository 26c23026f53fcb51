#pragma once
// Options, settings and what one run is asked to do.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/flash_image.hpp"

namespace vorla {

constexpr int DEFAULT_BAUD_RATE = 19200;
constexpr const char* DEFAULT_PORT_TEXT = "9";
// The start-up time -R waits for after the reset pulse. The README's fuses
// (low fuse 0xFD: crystal oscillator, CKSEL0 1, SUT 11) make an ATtiny2313
// start 14 CK + 65 ms after reset (the watchdog oscillator's 65 ms at 5 V,
// about 69 ms at 3 V), on top of 16K CK (2.2 ms at 7.3728 MHz) for the
// crystal: some 71 ms at worst. 100 ms leaves about 30 ms for the watchdog
// oscillator's spread with temperature and supply.
constexpr int DEFAULT_RESET_WAIT_MS = 100;
// Ten times the slowest start-up fuses take; a longer -R is a typing error
// that would hold the port for hours.
constexpr int MAX_RESET_WAIT_MS = 10000;

// One slot per 7-bit character code. A slot holds the option's value text:
// the rest of the argument after the letter, possibly empty, which still
// marks the option as given.
struct OptionTable {
    std::array<std::optional<std::string_view>, 128> slots;
    // Every -r's value in order, not only the last: -rp -r asks for a
    // read-back and then the start, and neither may be lost.
    std::vector<std::string_view> r_values;

    bool given(char letter) const { return slots[static_cast<unsigned char>(letter) & 0x7F].has_value(); }
    std::string_view value(char letter) const { return slots[static_cast<unsigned char>(letter) & 0x7F].value_or(""); }
};

struct RunRequest {
    std::string port_text = DEFAULT_PORT_TEXT;
    int baud_rate = DEFAULT_BAUD_RATE;
    FlashRange range;
    bool boot = false;         // send the run command last
    bool read_back = false;    // read the device into the file
    bool verify_only = false;  // skip the write pass
    std::optional<std::string> file_name;
    // -R: reset the board through DTR/RTS first, then wait this long.
    std::optional<int> reset_wait_ms;
    // -m: copy what the board sends to standard output after the run, at
    // this rate.
    std::optional<int> monitor_rate;
    // False for a run that only watches the line (-m with no file or -r,
    // with or without -R):
    // a running application is not sent the sync bytes.
    bool send_sync = true;
};

// What the command line leads to before any port is touched.
struct CommandLine {
    bool show_usage = false;
    bool show_version = false;  // --version
    bool list_ports = false;    // -l
    bool quiet = false;         // -q: only errors and the results
    RunRequest request;
    std::vector<std::string> ignored_options;  // arguments whose letter the tool does not know
    std::optional<std::string> refusal;        // why the run must not start, as its message
    // -g: serve the page on this port (0: a free one) instead of one run;
    // the request's port and rate are the page's first settings.
    std::optional<int> serve_port;
};

// Fills the table from arguments[1..] (arguments[0] is the program name) and
// returns the position where parsing stopped: the file name's position, or
// the argument count when there is none.
std::size_t parse_command_line(std::span<const char* const> arguments, OptionTable& options);

// The whole decision: usage, or the settings and flags of one run.
CommandLine interpret_command_line(std::span<const char* const> arguments);

// The value converted like "%d": optional white space and sign, then digits;
// nothing when no digit follows.
std::optional<int> convert_decimal(std::string_view text);

// The value when it is a whole number and nothing else: an optional sign,
// then digits only.
std::optional<int> whole_number(std::string_view text);

}  // namespace vorla
