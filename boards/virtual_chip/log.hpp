#pragma once
// What the virtual chip reports about itself: resets, the application's own
// output, and characters the line garbled or the chip lost.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vchip {

class ChipLog {
public:
    ChipLog() = default;  // logs nothing
    explicit ChipLog(const std::filesystem::path& file);

    void event(const std::string& text);
    // One byte the application sent; logged a line at a time, apart from the
    // events that happen meanwhile.
    void application_sent(std::uint8_t byte);
    // Ends the application's line under way, if any.
    void flush_application_text();

private:
    void write_line(const std::string& line);

    std::optional<std::ofstream> file_;
    std::string application_text_;
};

}  // namespace vchip
