#include "log.hpp"

namespace bootsim {
namespace {

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        if (!text.empty()) {
            text += ' ';
        }
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0x0F];
    }
    return text;
}

}  // namespace

FrameLog::FrameLog(const std::filesystem::path& file) : file_(std::fopen(file.c_str(), "w")) {
    if (!file_) {
        throw_errno("cannot open log " + file.string());
    }
}

void FrameLog::noise(std::uint8_t byte) { write_line("noise " + hex_bytes(std::span(&byte, 1))); }

void FrameLog::frame(const Frame& frame, FrameStatus status) {
    std::string line = "frame " + hex_bytes(frame.header());
    if (frame.carries_data()) {
        line += " data " + hex_bytes(frame.data);
    }
    line += " -> ";
    line += status_name(status);
    write_line(line);
}

void FrameLog::sent(std::span<const std::uint8_t> bytes) { write_line("tx " + hex_bytes(bytes)); }

void FrameLog::write_line(const std::string& line) {
    if (text_) {
        *text_ += line + '\n';
    }
    if (!file_) {
        return;
    }
    std::fputs(line.c_str(), file_.get());
    std::fputc('\n', file_.get());
    std::fflush(file_.get());
}

}  // namespace bootsim
