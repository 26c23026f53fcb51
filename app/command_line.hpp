#pragma once
// Options, and what the command line asks for.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/run_request.hpp"
#include "common/failure.hpp"

namespace vorla {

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

// What the command line leads to before any port is touched.
struct CommandLine {
    bool show_usage = false;
    bool show_version = false;  // --version
    bool list_ports = false;    // -l
    bool quiet = false;         // -q: only errors and the results
    bool json = false;          // --json: the events as JSON lines
    RunRequest request;
    std::vector<std::string> ignored_options;  // arguments whose letter the tool does not know
    std::optional<Failure> refusal;            // why the run must not start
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
