#pragma once
// The console's words for every event and failure: the lines scripts have
// always seen, byte for byte. The console face prints them (with a progress
// line on a terminal, fewer with -q); the page shows the same lines, but its
// hints send the user to its own controls, which it names itself.
#include <string>
#include <vector>

#include "app/events.hpp"
#include "common/fatal.hpp"

namespace vorla {

struct ConsoleLine {
    Stream stream;
    std::string text;
};

// What a face calls the settings its hints send the user to: the console
// names its options; a face with controls of its own names those.
struct SettingNames {
    const char* port;   // "the port (-c, -p)"
    const char* rate;   // "the rate (-b, the bootloader's own)"
    const char* reset;  // "-R"
    // What gives a board that was still starting after the reset more time.
    const char* longer_reset_wait;
};
extern const SettingNames CONSOLE_OPTIONS;

// The lines `event` gives on a console that is not a terminal, without -q,
// in the order they are printed.
std::vector<ConsoleLine> console_lines(const Event& event, const SettingNames& names = CONSOLE_OPTIONS);

// A failure's message, the stream it goes to, and where in the user's input
// the fault lies ("file:line: "text"", for standard error after the
// message; empty when the message says it all).
std::string console_message(const Failure& failure, const SettingNames& names = CONSOLE_OPTIONS);
Stream console_stream(const Failure& failure);
std::string console_location(const Failure& failure);

}  // namespace vorla
