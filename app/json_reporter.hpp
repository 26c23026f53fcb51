#pragma once
// The face for scripts (--json): one JSON object per line on standard
// output and nothing else there. The first names the schema's version, the
// last is "end" with the exit status; between them one object per event
// (app/events.hpp), named by its "event" field, with its facts as numbers,
// flags and strings, never console text. The README's "JSON lines" section
// is the schema.
#include <cstdio>
#include <string>
#include <string_view>

#include "app/command_line.hpp"
#include "app/reporter.hpp"
#include "common/console.hpp"
#include "link/byte_link.hpp"

namespace vorla {

// The schema's version: a field removed or changing its meaning raises it;
// a new event or field does not.
constexpr int JSON_SCHEMA_VERSION = 1;

class JsonReporter : public Reporter {
public:
    // Writes the first line, which names the schema.
    explicit JsonReporter(std::FILE* out);

    void report(const Event& event) override;
    // Each run of the board's bytes as a "board" event.
    bool monitored(std::span<const std::uint8_t> bytes) override;
    // The standard input goes to the board, as on the console.
    MonitorInput monitor_input() override;
    // The last line: the run's exit status.
    void end(int status);

private:
    bool write(const std::string& line);

    std::FILE* out_;
};

// --json: the command line's job told as JSON lines on the console's
// standard output. A build without the JSON library refuses it.
int run_as_json_lines(const CommandLine& command_line, const Console& console, ByteLink& line);

// Bytes as text JSON can carry: each byte one character, U+0000 to U+00FF
// (Latin-1), so that no byte is lost to an encoding.
std::string bytes_as_characters(std::string_view bytes);

}  // namespace vorla
