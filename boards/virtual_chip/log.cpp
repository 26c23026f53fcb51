/*
 * Writes events to the log file at once, but collects the application's bytes until a newline or
 * an explicit flush, so that events in between don't split its text.
 */
#include "log.hpp"

#include "board_basics.hpp"

#include <cstdio>

namespace vchip {
namespace {

constexpr std::uint8_t FIRST_PRINTABLE = 0x20;
constexpr std::uint8_t LAST_PRINTABLE = 0x7E;

// C-style escapes, so that every byte is visible and the line stays one line.
std::string escaped(const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
        // Plain char may be signed: without the cast, 0xE9 would be negative and print as more
        // than two hex digits.
        const auto byte = static_cast<std::uint8_t>(c);
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '"' || c == '\\') {
            text += '\\';
            text += c;
        } else if (byte >= FIRST_PRINTABLE && byte <= LAST_PRINTABLE) {
            text += c;
        } else {
            // Holds a backslash, x, two digits and the terminating null.
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            text += code;
        }
    }
    return text;
}

}  // namespace

ChipLog::ChipLog(const std::filesystem::path& file) : file_(std::ofstream(file)) {
    if (!*file_) {
        throw bootsim::BadInput("cannot write the log " + file.string());
    }
}

void ChipLog::event(const std::string& text) { write_line(text); }

void ChipLog::application_sent(std::uint8_t byte) {
    application_text_ += static_cast<char>(byte);
    // The newline is already in the buffer, so it shows up as \n inside the quotes.
    if (byte == '\n') {
        flush_application_text();
    }
}

void ChipLog::flush_application_text() {
    if (!application_text_.empty()) {
        write_line("application says \"" + escaped(application_text_) + "\"");
        application_text_.clear();
    }
}

void ChipLog::write_line(const std::string& line) {
    // A default-constructed log has no file and discards its lines here.
    if (file_) {
        *file_ << line << '\n' << std::flush;
    }
}

}  // namespace vchip
