#pragma once
// The console's words for every event and failure: the lines scripts have
// always seen, byte for byte. The console face prints them (with a progress
// line on a terminal, fewer with -q); the page shows them as they are.
#include <string>
#include <vector>

#include "app/events.hpp"
#include "common/fatal.hpp"

namespace vorla {

struct ConsoleLine {
    Stream stream;
    std::string text;
};

// The lines `event` gives on a console that is not a terminal, without -q,
// in the order they are printed.
std::vector<ConsoleLine> console_lines(const Event& event);

// A failure's message, the stream it goes to, and where in the user's input
// the fault lies ("file:line: "text"", for standard error after the
// message; empty when the message says it all).
std::string console_message(const Failure& failure);
Stream console_stream(const Failure& failure);
std::string console_location(const Failure& failure);

}  // namespace vorla
